#pragma once
// The check forms a case judges its runs with. Every failed check throws Failure,
// the one exception type a case fails with; what() is the whole message the
// runner reports (message() when it holds a NUL).

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "run_error.h"

namespace testkit {

class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}
  // The whole message; what() ends at the first NUL, which a tool's output may hold.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void Fail(std::string message);

// Start check: runs `step`; a RunError becomes Failure("<message>: <error>").
template <class Step>
auto Checked(std::string_view message, Step&& step) -> decltype(step()) {
  try {
    return std::forward<Step>(step)();
  } catch (const RunError& e) {
    Fail(std::string(message) + ": " + e.what());
  }
}

// Equality check: fails with the message, then the observed and the expected value:
//   "<message>\n  observed: <observed>\n  expected: <expected>"
void ExpectEq(long long observed, long long expected, std::string_view message);

// Token check: fails with message + text when `text` lacks `token`.
void ExpectContains(std::string_view text, std::string_view token, std::string_view message);

// Absence check: fails with message + text when `text` holds `token`.
void ExpectLacks(std::string_view text, std::string_view token, std::string_view message);

// Emptiness check on raw bytes: fails with the message alone.
void ExpectEmpty(std::string_view bytes, std::string_view message);

// Plain assertion: fails with "assertion failed: <condition_text>".
void Expect(bool condition, std::string_view condition_text);

}  // namespace testkit
