/*
 * Pins the exact text of the terminal formatters, comparing whole lines so that a shifted column
 * or misplaced escape code shows. The live line is tried on both sides of each width where its
 * form changes, finished cases once per status word, and the width lookup on a descriptor that is
 * no terminal.
 */
#include "terminal_face.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace testkit {
namespace {

using namespace std::chrono_literals;

TEST(TerminalFaceTest, LiveLineFitsEveryWidthCuttingTheNameFirst) {
  LiveCounts counts;
  counts.done = 3;
  counts.total = 24;
  counts.failed = 1;
  counts.running = 2;
  counts.elapsed = 3210ms;
  counts.longest = "native_poll_deliver_wakes_the_reader";
  counts.longest_time = 2100ms;
  // This is 108 columns: 66 before the name, 36 for the name and 6 for the time. With the 3 spare
  // columns it needs a width of 111, so 110 is the first to cut.
  const std::string full =
      "     Running [   3.210s] 3/24 done, 1 failed, 2 running, longest: "
      "native_poll_deliver_wakes_the_reader 2.10s";
  // At 77 the 74 usable columns just hold one letter of the name and the ellipsis. At 76 the whole
  // "longest" part goes, leaving 55 columns, which fit down to 58; below that the rest is cut from
  // the end.
  const struct {
    unsigned width;
    std::string line;
  } kCases[] = {
      {200, full},
      {111, full},
      {110, "     Running [   3.210s] 3/24 done, 1 failed, 2 running, longest: "
            "native_poll_deliver_wakes_the_read… 2.10s"},
      {77, "     Running [   3.210s] 3/24 done, 1 failed, 2 running, longest: n… 2.10s"},
      {76, "     Running [   3.210s] 3/24 done, 1 failed, 2 running"},
      {58, "     Running [   3.210s] 3/24 done, 1 failed, 2 running"},
      {57, "     Running [   3.210s] 3/24 done, 1 failed, 2 runni…"},
      {20, "     Running [  …"},
      {3, ""},
      {0, ""},
  };
  for (const auto& c : kCases) {
    const std::string line = LiveLine(counts, c.width, false);
    EXPECT_EQ(line, c.line) << c.width;
    // The widths are unsigned: 0 - 3 would wrap to a huge limit that any line meets.
    EXPECT_LE(Columns(line), c.width < 3 ? 0u : c.width - 3) << c.width;
  }
  EXPECT_EQ(LiveLine(counts, 200, true),
            "     \x1b[1;32mRunning\x1b[0m [   3.210s] 3/24 done, \x1b[1;31m1 failed\x1b[0m, "
            "2 running, longest: native_poll_deliver_wakes_the_reader 2.10s");
}

TEST(TerminalFaceTest, EachOutcomeHasItsWordInTheSameColumns) {
  CaseResult passed;
  passed.name = "native_setup";
  passed.passed = true;
  passed.duration = 12ms;
  CaseResult flaky = passed;
  flaky.flaky = true;
  // One earlier attempt makes this the second, and the 2 retries passed below allow three, hence
  // "FLAKY 2/3".
  flaky.earlier.resize(1);
  CaseResult failed = passed;
  failed.passed = false;
  CaseResult timed_out = failed;
  timed_out.timed_out = true;
  CaseResult leaked = failed;
  leaked.leaked = true;
  // Copied from the timed-out result, so both flags are set: the row checks that INTERRUPTED wins
  // over TIMEOUT.
  CaseResult interrupted = timed_out;
  interrupted.interrupted = true;
  const struct {
    const CaseResult& result;
    std::string line;
  } kCases[] = {
      {passed, "        PASS [   0.012s] native_setup\n"},
      {flaky, "   FLAKY 2/3 [   0.012s] native_setup\n"},
      {failed, "        FAIL [   0.012s] native_setup\n"},
      {timed_out, "     TIMEOUT [   0.012s] native_setup\n"},
      {leaked, "        LEAK [   0.012s] native_setup\n"},
      {interrupted, " INTERRUPTED [   0.012s] native_setup\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FaceLineOf(c.result, false, 2, false), c.line);
  // The padding stays outside the colour codes and counts the visible letters alone: 8 spaces and
  // "FAIL" make 12.
  EXPECT_EQ(FaceLineOf(failed, false, 0, true),
            "        \x1b[1;31mFAIL\x1b[0m [   0.012s] native_setup\n");
  // The extra digit of 60 s takes up a space of padding, so the time column keeps its 11
  // characters.
  EXPECT_EQ(FaceLine("SLOW", kFaceSlow, TimeColumn(60s, true), "native_live", false),
            "        SLOW [> 60.000s] native_live\n");
}


// Off a terminal, the width is $COLUMNS when that is a whole positive number, else 80.
TEST(TerminalFaceTest, WidthOffATerminalIsColumnsOrEighty) {
  // Opens anywhere but has no window size, which leaves the decision to `columns`.
  const int not_a_terminal = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_terminal, 0);
  const struct {
    const char* columns;
    unsigned width;
  } rows[] = {{"120", 120}, {"1", 1}, {nullptr, 80}, {"", 80}, {"0", 80}, {"12x", 80},
              {"-5", 80}, {"99999999999", 80}};
  // "12x" must not be read as 12, nor may 99999999999, too large for a 32-bit unsigned, wrap to
  // some other width.
  for (const auto& row : rows) {
    EXPECT_EQ(TerminalWidth(not_a_terminal, row.columns), row.width)
        << (row.columns ? row.columns : "unset");
  }
  ::close(not_a_terminal);
}

}  // namespace
}  // namespace testkit
