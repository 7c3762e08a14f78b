// Job control: the time a run stands still counts toward no case's time limit.

#include "case_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "output_writer.h"
#include "report.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_started{false};
std::atomic<bool> g_resumed{false};

// Ends only once the run has been paused and resumed.
void WaitsForResume() {
  g_started = true;
  while (!g_resumed) std::this_thread::sleep_for(5ms);
}

// The pool's thread keeps running here, as it does in the instant after SIGCONT
// before the resume hook has run: a wake-up set before the pause, for the limit or
// for the slow mark, must neither time the case out nor mark it slow.
TEST(CasePoolTest, PauseLongerThanTheLimitsCountsTowardNeither) {
  struct Row {
    const char* name;
    std::chrono::milliseconds notice_interval;  // the first wake-up: the limit or the mark
  };
  for (const Row& row : {Row{"time-out", 60s}, Row{"slow mark", 250ms}}) {
    SCOPED_TRACE(row.name);
    g_started = false;
    g_resumed = false;
    const CaseRecord cases[] = {{"held", &WaitsForResume, "f", 1}};
    const size_t selected[] = {0};
    std::ostringstream out;
    std::ostringstream err;
    OutputWriter writer(OutputWriter::StreamSink(out), OutputWriter::StreamSink(err));
    Reporter reporter(writer, ReportStyle{});
    JobControl job;
    PoolOptions options;
    options.timeout = 400ms;
    options.notice_interval = row.notice_interval;
    options.job_control = &job;
    std::vector<CaseResult> results;
    std::thread run([&] { results = RunCasePool(cases, selected, options, reporter); });
    while (!g_started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the pool sets its wake-up
    job.Pause();
    std::this_thread::sleep_for(700ms);
    job.Resume();
    g_resumed = true;
    run.join();
    writer.Finish([] { return false; }, 1s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].passed) << results[0].message;
    EXPECT_LT(results[0].duration, 400ms);
    EXPECT_EQ(out.str().find("running for over"), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace testkit
