// A reader far behind the run (a slow CI log, a pager) gets every byte: the cases'
// reporting waits for it instead of dropping what does not fit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "case_output.h"
#include "run_table_test_support.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

void WritesALot() {
  CaseOutput() << std::string(2047, 'x') << '\n';
}

TEST(RunnerBackpressureTest, SlowJsonReaderGetsEveryRoundWhole) {
  const CaseRecord cases[] = {{"a", &WritesALot, "f", 1}, {"b", &WritesALot, "f", 2},
                              {"c", &WritesALot, "f", 3}, {"d", &WritesALot, "f", 4}};
  std::string got;
  size_t writes = 0;
  // About 1 MB through a 32 KiB backlog, taken a millisecond at a time.
  auto slow = [&](std::string_view text) {
    if (++writes % 4 == 0) std::this_thread::sleep_for(1ms);
    got += text;
    return true;
  };
  const TableRun o = RunTableWith({"--format", "json", "--show-output", "--repeat", "120"}, cases,
                                  {.out = slow, .output_limit = 32 << 10});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  size_t started = 0, ended = 0, tests = 0;
  for (const std::string& line : LinesOf(got)) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["type"] == "suite") {
      ++(e["event"] == "started" ? started : ended);
      if (e["event"] != "started") {
        EXPECT_EQ(e["passed"], 4);
      }
    } else if (e["event"] == "ok") {
      ++tests;
      EXPECT_EQ(e["stdout"], std::string(2047, 'x') + '\n');
    }
  }
  EXPECT_EQ(started, 120u);
  EXPECT_EQ(ended, 120u);
  EXPECT_EQ(tests, 480u);
}

}  // namespace
}  // namespace testkit
