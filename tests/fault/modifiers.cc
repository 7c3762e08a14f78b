/*
 * Applies the changes asked for through the environment to a finished result: first the tokens in
 * both streams, then the exit status. The text step also works alone, for output relayed piece by
 * piece.
 */
#include "modifiers.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

namespace avik_fault {
namespace {

std::vector<std::string> Tokens(const char* variable) {
  std::vector<std::string> tokens;
  const char* value = std::getenv(variable);
  std::istringstream list(value == nullptr ? "" : value);
  for (std::string token; std::getline(list, token, '|');) {
    // An empty token has no character to damage and would match at every position.
    if (!token.empty()) tokens.push_back(token);
  }
  return tokens;
}

// A letter changes case, a digit counts on, anything else becomes the one
// character that a dropped one would leave: none.
std::string DamageAt(std::string token, size_t at) {
  const auto c = static_cast<unsigned char>(token[at]);
  if (std::isalpha(c)) {
    token[at] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  } else if (std::isdigit(c)) {
    // A 9 wraps round to 0, so the token keeps its length.
    token[at] = static_cast<char>('0' + (c - '0' + 1) % 10);
  } else {
    token.erase(at, 1);
  }
  return token;
}

std::string ReplaceEvery(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string Damaged(std::string text) {
  for (const std::string& token : Tokens("AVIK_FAULT_DAMAGE_START")) {
    text = ReplaceEvery(std::move(text), token, DamageAt(token, 0));
  }
  // This pass sees text already damaged at the start: with READY in both lists, the first pass
  // leaves rEADY and this one no longer finds it.
  for (const std::string& token : Tokens("AVIK_FAULT_DAMAGE_END")) {
    text = ReplaceEvery(std::move(text), token, DamageAt(token, token.size() - 1));
  }
  return text;
}

testkit::RunResult Modified(testkit::RunResult result) {
  result.out = Damaged(std::move(result.out));
  result.err = Damaged(std::move(result.err));
  const char* code = std::getenv("AVIK_FAULT_EXIT");
  if (code != nullptr && *code != '\0') {
    result.status = testkit::ExitStatus::Exited(std::atoi(code));
  }
  return result;
}

}  // namespace avik_fault
