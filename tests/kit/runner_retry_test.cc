// A timed-out attempt is a failed attempt: --retries runs the case again, and every
// output keeps the attempt that ran out of time.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "check.h"
#include "child_process.h"
#include "run_table_test_support.h"
#include "temp_dir.h"

namespace testkit {
namespace {

// Attempts since the last reset. Every run here follows a reset to 0, because HangsFirst decides
// by this count whether to hang.
std::atomic<int> g_calls{0};

// The old value is 0 on just the first call after a reset: that attempt sleeps far past the 1 s
// time-out, and the retry returns at once and passes.
void HangsFirst() {
  if (g_calls++ == 0) testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}
void HangsAlways() {
  ++g_calls;
  RunResult r = testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
  // Gives the attempt a failure text of its own once the sleep ends; the rows still expect "timed
  // out after 1 s" as the message.
  Fail("sleep ended by " + r.status.Describe());
}

struct RetryRow {
  const char* name;
  void (*function)();
  int status;
  int calls;
  const char* console;
  std::vector<const char*> junit;  // in order in the case's testcase
  const char* json;
};

TEST(RunnerRetryTest, TimedOutAttemptIsRetriedAndKept) {
  const std::vector<RetryRow> rows = {
      {"hangs once", &HangsFirst, 0, 2, "test x ... FLAKY (",
       {"<flakyFailure message=\"timed out after 1 s\" type=\"failure\""}, "ok"},
      {"hangs always", &HangsAlways, 1, 2, "test x ... FAILED (",
       {"<failure message=\"timed out after 1 s\" type=\"timeout\">",
        "<rerunFailure message=\"timed out after 1 s\" type=\"failure\""},
       "failed"},
  };
  TempDir dir = TempDir::CreateOwned("kit-retry-");
  const std::string junit = (dir.path() / "r.xml").string();
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    const CaseRecord cases[] = {{"x", row.function, "f", 1}};
    g_calls = 0;
    TableRun o = RunTableWith({"--timeout", "1", "--retries", "1", "--junit", junit}, cases);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    EXPECT_EQ(g_calls, row.calls);
    EXPECT_TRUE(Contains(o.out, row.console)) << o.out;
    EXPECT_TRUE(Contains(o.out, "---- x attempt 1 ----\ntimed out after 1 s\n")) << o.out;
    EXPECT_TRUE(Contains(o.out, "---- x attempt 1 transcript ----\n")) << o.out;
    const std::string xml = SlurpFile(junit);
    size_t at = 0;
    for (const char* part : row.junit) {
      // Searching from the previous hit enforces the order of the parts. After a miss `at` is
      // npos, so the parts that follow fail too.
      at = xml.find(part, at);
      EXPECT_NE(at, std::string::npos) << part << "\n" << xml;
    }

    // Without this reset HangsFirst would find a count of 2 and never hang in the JSON run.
    g_calls = 0;
    o = RunTableWith({"--timeout", "1", "--retries", "1", "--format", "json"}, cases);
    // The case's end event is expected on the last line but one. With fewer than two lines the
    // index wraps round and at() throws.
    const nlohmann::json end = nlohmann::json::parse(LinesOf(o.out).at(LinesOf(o.out).size() - 2));
    EXPECT_EQ(end["event"], row.json) << o.out;
    EXPECT_TRUE(end["stdout"].get<std::string>().starts_with("attempt 1 failed: timed out after 1 s\n"))
        << o.out;
  }
}


// An attempt that outlives its time-out and the grace to unwind is reported then;
// when it returns at last, it is not run again.
void NeverUnwinds() {
  ++g_calls;
  // Sleeps in the process itself, with no child to kill. The 2.5 s must exceed the 0.2 s time-out
  // plus the grace, or the attempt would return before it is reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

TEST(RunnerRetryTest, AttemptReportedAsTimedOutIsNotRetriedWhenItReturns) {
  const CaseRecord cases[] = {{"x", &NeverUnwinds, "f", 1}};
  g_calls = 0;
  const TableRun o = RunTableWith({"--timeout", "0.2", "--retries", "1"}, cases);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(Contains(o.out, "test x ... FAILED (")) << o.out;
  EXPECT_EQ(g_calls, 1);
}

}  // namespace
}  // namespace testkit
