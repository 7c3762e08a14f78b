// A small case table for watching the runner's report itself: one case passes at
// once, one fails, one fails only on its first attempt, and two take their time
// (one with a long name), so a terminal shows every kind of line and the live
// status while they run. With RUNNER_FIXTURE_TOOL set, one more case runs
// `sleep $RUNNER_FIXTURE_TOOL` as a tool, for watching what happens to a tool
// while the runner is stopped.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "check.h"
#include "child_process.h"
#include "runner.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_flaky_attempts{0};

void QuickPass() {}
void FailsItsCheck() {
  testkit::Fail("the answer was 41, not 42");
}
void FlakyUntilRetried() {
  if (g_flaky_attempts++ == 0) testkit::Fail("first attempt fails");
}
void SlowButPasses() {
  std::this_thread::sleep_for(900ms);
}
void LongNamedAndLongest() {
  std::this_thread::sleep_for(1300ms);
}
void HoldsATool() {
  testkit::Command sleep;
  sleep.program = "/bin/sleep";
  sleep.Arg(std::getenv("RUNNER_FIXTURE_TOOL"));
  const testkit::RunResult r = testkit::Run(sleep);
  testkit::ExpectEq(r.status.code(), 0, "the tool's exit status");
}

const testkit::CaseRecord kCases[] = {
    {"a_case_whose_long_name_a_narrow_status_line_must_cut_short", &LongNamedAndLongest,
     "tests/fault/runner_fixture.cc", 1},
    {"quick_pass", &QuickPass, "tests/fault/runner_fixture.cc", 2},
    {"fails_its_check", &FailsItsCheck, "tests/fault/runner_fixture.cc", 3},
    {"flaky_until_retried", &FlakyUntilRetried, "tests/fault/runner_fixture.cc", 4},
    {"slow_but_passes", &SlowButPasses, "tests/fault/runner_fixture.cc", 5},
};
const testkit::CaseRecord kToolCases[] = {
    {"holds_a_tool", &HoldsATool, "tests/fault/runner_fixture.cc", 6},
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("RUNNER_FIXTURE_TOOL") != nullptr) {
    return testkit::RunCases(argc, argv, kToolCases);
  }
  return testkit::RunCases(argc, argv, kCases);
}
