/*
 * Pins the exact wording of failed checks by running each table row through FailureOf, which turns
 * the thrown Failure into a string to compare, then confirms that satisfied checks stay silent.
 */
#include "check.h"

#include <gtest/gtest.h>

#include <functional>

namespace testkit {
namespace {

// Catches Failure alone: another exception type escapes to the test framework and fails the test.
std::string FailureOf(const std::function<void()>& check) {
  try {
    check();
  } catch (const Failure& f) {
    return f.what();
  }
  // Matches no expected message, so a row whose check wrongly passes shows up as a mismatch.
  return "<passed>";
}

TEST(CheckTest, FailuresCarryTheExactMessage) {
  struct Case {
    std::function<void()> check;
    std::string message;
  } cases[] = {
      {[] { ExpectEq(1, 0, "setup should exit 0"); },
       "setup should exit 0\n  observed: 1\n  expected: 0"},
      {[] { ExpectEq(-1, 0, ""); },
       "assertion `observed == expected` failed\n  observed: -1\n  expected: 0"},
      {[] { ExpectContains("nothing here\n", "SENT:x", "should confirm, got: "); },
       "should confirm, got: nothing here\n"},
      {[] { ExpectContains("", "SENT:x", "got: "); }, "got: "},
      {[] { ExpectLacks("a usage: b", "usage:", "no usage error, got: "); },
       "no usage error, got: a usage: b"},
      {[] { ExpectEmpty("x", "stdout should be empty"); }, "stdout should be empty"},
      {[] { Expect(false, "ready.exists()"); }, "assertion failed: ready.exists()"},
      {[] {
         // The body only throws, so without the written int the step would deduce void.
         Checked("failed to run avik setup", []() -> int { throw RunError("cannot start /x"); });
       },
       "failed to run avik setup: cannot start /x"},
      {[] { Fail("plain"); }, "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureOf(c.check), c.message);
}

TEST(CheckTest, PassingChecksDoNotThrow) {
  EXPECT_NO_THROW(ExpectEq(0, 0, "m"));
  EXPECT_NO_THROW(ExpectContains("xx SENT:a", "SENT:a", "m"));
  EXPECT_NO_THROW(ExpectLacks("", "usage", "m"));
  EXPECT_NO_THROW(ExpectEmpty("", "m"));
  EXPECT_NO_THROW(Expect(true, "c"));
  // Checked takes its return type from the step, so the 5 comes back unchanged.
  EXPECT_EQ(Checked("m", [] { return 5; }), 5);
}

}  // namespace
}  // namespace testkit
