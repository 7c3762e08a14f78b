/*
 * Turns a failed comparison into its report text and passes it to Fail, the one place here that
 * throws, so a check either returns silently or unwinds the case.
 */
#include "check.h"

namespace testkit {

void Fail(std::string message) {
  throw Failure(std::move(message));
}

void ExpectEq(long long observed, long long expected, std::string_view message) {
  if (observed == expected) return;
  // Without a message of the case's own, the first line still says what was compared.
  std::string text =
      message.empty() ? "assertion `observed == expected` failed" : std::string(message);
  text += "\n  observed: " + std::to_string(observed);
  text += "\n  expected: " + std::to_string(expected);
  Fail(std::move(text));
}

// An empty token is found in any text, even an empty one, so it passes here and fails in
// ExpectLacks.
void ExpectContains(std::string_view text, std::string_view token, std::string_view message) {
  // No separator is added, so the message must end with its own, such as "got: ".
  if (text.find(token) == std::string_view::npos) Fail(std::string(message) + std::string(text));
}

void ExpectLacks(std::string_view text, std::string_view token, std::string_view message) {
  if (text.find(token) != std::string_view::npos) Fail(std::string(message) + std::string(text));
}

void ExpectEmpty(std::string_view bytes, std::string_view message) {
  if (!bytes.empty()) Fail(std::string(message));
}

void Expect(bool condition, std::string_view condition_text) {
  if (!condition) Fail("assertion failed: " + std::string(condition_text));
}

}  // namespace testkit
