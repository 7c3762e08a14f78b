/*
 * Turns a command line into a list of arguments that can be queried, and works out the sandbox
 * paths from the environment. The edited lists are copies, so the invocation itself stays as it
 * was given.
 */
#include "invocation.h"

#include <algorithm>
#include <cstdlib>

namespace avik_fault {

Invocation Invocation::FromArgv(int argc, char** argv) {
  Invocation inv;
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
  return inv;
}

std::string_view Invocation::Command() const {
  return args.empty() ? std::string_view() : std::string_view(args.front());
}

bool Invocation::Has(std::string_view arg) const {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// For `reply --x a b`, i = 1 skips the option, counts a as 0 and returns b.
std::string Invocation::Positional(std::size_t i) const {
  std::size_t seen = 0;
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (args[k].starts_with("--")) continue;
    if (seen++ == i) return args[k];
  }
  return {};
}

std::vector<std::string> Invocation::Without(std::string_view arg) const {
  std::vector<std::string> kept;
  for (const std::string& a : args) {
    if (a != arg) kept.push_back(a);
  }
  return kept;
}

std::vector<std::string> Invocation::With(std::string arg) const {
  std::vector<std::string> more = args;
  more.push_back(std::move(arg));
  return more;
}

namespace {
std::filesystem::path FromEnv(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::filesystem::path(value)
                                              : std::filesystem::path();
}
}  // namespace

std::filesystem::path HomeDir() {
  return FromEnv("HOME");
}

std::filesystem::path PerchRoot() {
  std::filesystem::path qvt = FromEnv("QVT_HOME");
  // An empty QVT_HOME counts as unset, so it too falls back to .qvt under the home.
  if (qvt.empty()) qvt = HomeDir() / ".qvt";
  return qvt / "avikery";
}

}  // namespace avik_fault
