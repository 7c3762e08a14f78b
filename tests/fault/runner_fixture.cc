// A small case table for watching the runner's report itself: one case passes at
// once, one fails, one fails only on its first attempt, and two take their time
// (one with a long name), so a terminal shows every kind of line and the live
// status while they run.

#include <atomic>
#include <chrono>
#include <thread>

#include "check.h"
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

const testkit::CaseRecord kCases[] = {
    {"a_case_whose_long_name_a_narrow_status_line_must_cut_short", &LongNamedAndLongest,
     "tests/fault/runner_fixture.cc", 1},
    {"quick_pass", &QuickPass, "tests/fault/runner_fixture.cc", 2},
    {"fails_its_check", &FailsItsCheck, "tests/fault/runner_fixture.cc", 3},
    {"flaky_until_retried", &FlakyUntilRetried, "tests/fault/runner_fixture.cc", 4},
    {"slow_but_passes", &SlowButPasses, "tests/fault/runner_fixture.cc", 5},
};

}  // namespace

int main(int argc, char** argv) {
  return testkit::RunCases(argc, argv, kCases);
}
