/*
 * Runs a small fixed set of cases through the real runner, captures its output in string streams
 * and compares the whole report with the expected text. The cases cover a pass, a failure with
 * output, a case that fails only on its first call, and an ignored one.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "check.h"
#include "runner.h"
#include "runner_io.h"

namespace testkit {
namespace {

// Shared by all runs in the process, so PlainReport() sets it back to 0; otherwise FailsFirst
// would fail in the first run only.
std::atomic<int> g_calls{0};

void Passes() {}
void FailsTalking() {
  CaseOutput() << "said before failing\n";
  Fail("the check did not hold");
}
void FailsFirst() {
  if (g_calls++ == 0) Fail("first attempt fails");
}

const CaseRecord kCases[] = {
    {"a_passes", &Passes, "f.cpp", 1},
    {"b_fails", &FailsTalking, "f.cpp", 2},
    {"c_flaky", &FailsFirst, "f.cpp", 3},
    {"d_ignored", &Passes, "f.cpp", 4, 0, 0, 0, CaseKind::kIntegration, true, false, false,
     false, "not today"},
};

// The report as a pipe or a file gets it, times blanked.
std::string PlainReport(std::vector<std::string> args) {
  g_calls = 0;
  // The program name goes first, as in argv.
  args.insert(args.begin(), "/build/native_avik");
  std::ostringstream out, err;
  RunnerIo io{OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), false,
              [](const char*) -> const char* { return nullptr; }};
  RunCasesWith(args, kCases, io);
  // Blanks times with two decimals, such as "0.01s", which differ from run to run.
  return std::regex_replace(out.str(), std::regex(R"(\d+\.\d\ds)"), "T");
}

// Logs and scrapers read these lines: they stay byte for byte, coloured or not.
TEST(ReportTest, PlainLinesStayAsTheyWere) {
  // One retry gives b_fails two failed attempts and lets c_flaky pass on its second. That second
  // attempt has no section, as it passed without output.
  const std::string pretty = R"(
running 4 tests
test a_passes ... ok (T)
test b_fails ... FAILED (T)
test c_flaky ... FLAKY (T)
test d_ignored ... ignored, not today

flaky:

---- c_flaky attempt 1 ----
first attempt fails

flaky:
    c_flaky

failures:

---- b_fails attempt 1 ----
the check did not hold
---- b_fails attempt 1 output ----
said before failing
---- b_fails attempt 2 ----
the check did not hold
---- b_fails attempt 2 output ----
said before failing

failures:
    b_fails

finished in T
result: 2 passed (1 flaky), 1 failed, 1 ignored
)";
  EXPECT_EQ(PlainReport({"--test-threads", "1", "--retries", "1"}), pretty);
  const std::string coloured =
      PlainReport({"--test-threads", "1", "--retries", "1", "--color", "always"});
  // With the colour codes stripped, the coloured report must equal the plain one.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), pretty);
  EXPECT_NE(coloured.find("test a_passes ... \x1b[32mok\x1b[0m (T)\n"), std::string::npos)
      << coloured;
  // Without retries c_flaky's only attempt fails, hence the second F, the titles without attempt
  // numbers and 2 failed.
  EXPECT_EQ(PlainReport({"--test-threads", "1", "-q"}), R"(
running 4 tests
.FFi

failures:

---- b_fails ----
the check did not hold
---- b_fails output ----
said before failing

---- c_flaky ----
first attempt fails

failures:
    b_fails
    c_flaky

finished in T
result: 1 passed, 2 failed, 1 ignored
)");
}

}  // namespace
}  // namespace testkit
