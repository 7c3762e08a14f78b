// The terminal's live line, its counts, clock and redraw rate, and --nocapture,
// which shares the terminal with no live line.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "runner_outcome_test_support.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using namespace outcome_test;

// ---------------------------------------------------------------------------
// The live line: its counts follow the outcome table, its clock the round

void Slow() {
  std::this_thread::sleep_for(600ms);
}

TEST(RunnerOutcomeTest, LiveLineCountsFollowTheOutcomeTable) {
  const CaseRecord slow{"slow", &Slow, "f", 1};
  const struct {
    const char* name;
    CaseRecord first;
    std::vector<std::string> args;
    const char* counts;
  } rows[] = {
      {"a failure", {"f", &FailsCheck, "f", 2}, {}, "1/2 done, 1 failed, 1 running, longest: slow"},
      {"a flaky pass", {"x", &FailsFirstTime, "f", 2}, {"--retries", "1"},
       "1/2 done, 0 failed, 1 running, longest: slow"},
      {"flaky under --flaky-fails", {"x", &FailsFirstTime, "f", 2},
       {"--retries", "1", "--flaky-fails"}, "1/2 done, 1 failed, 1 running, longest: slow"},
      {"an ignored case", Ignored("i"), {}, "1/2 done, 0 failed, 1 running, longest: slow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_calls.clear();
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--test-threads", "2"});
    const CaseRecord cases[] = {slow, row.first};
    const std::string live = std::regex_replace(RunWith({args, true}, cases).out,
                                                std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(Has(live, row.counts)) << live;
    // Its clock starts with the round: well under a second, not since boot.
    EXPECT_TRUE(std::regex_search(live, std::regex("Running \\[   0\\.\\d{3}s\\] 1/2 done"))) << live;
  }
}

void Quick() {
  std::this_thread::sleep_for(10ms);
}

TEST(RunnerOutcomeTest, LiveLineIsDrawnAtMostTenTimesASecondWhileLinesScroll) {
  std::vector<CaseRecord> cases = {{"slow", &Slow, "f", 1}};
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 40; ++i) n.push_back("quick_" + std::to_string(i));
    return n;
  }();
  for (const std::string& name : names) cases.push_back({name, &Quick, "f", 2});
  const std::string out = RunWith({{"--test-threads", "2"}, true}, cases).out;
  size_t draws = 0;
  for (size_t at = out.find("\x1b[K"); at != std::string::npos; at = out.find("\x1b[K", at + 1)) ++draws;
  EXPECT_GT(draws, 0u) << out;
  EXPECT_LT(draws, 25u) << out;
}

// ---------------------------------------------------------------------------
// --nocapture: the case's own lines at once, after its name when one case runs at
// a time; on a terminal, no live line to share them

void TalksSlowly() {
  CaseOutput() << "said at once\n";
  std::this_thread::sleep_for(400ms);
}

TEST(RunnerOutcomeTest, NocapturePrintsAtOnceAndOnATerminalWithoutALiveLine) {
  const CaseRecord cases[] = {{"talks", &TalksSlowly, "f", 1}};
  Report o = RunWith({{"--nocapture", "--test-threads", "1"}}, cases);
  EXPECT_TRUE(Has(o.out, "test talks ... \nsaid at once\ntest talks ... ok (")) << o.out;
  o = RunWith({{}, true}, cases);
  EXPECT_TRUE(Has(o.out, "Running")) << o.out;  // the live line, when nothing shares it
  EXPECT_FALSE(Has(o.out, "said at once")) << o.out;
  o = RunWith({{"--nocapture"}, true}, cases);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "said at once\n")) << o.out;
  EXPECT_FALSE(Has(o.out, "Running")) << o.out;
  EXPECT_FALSE(Has(o.out, "\x1b[K")) << o.out;
  EXPECT_TRUE(Has(Plain(o.out), "        PASS [")) << o.out;
}

}  // namespace
}  // namespace testkit
