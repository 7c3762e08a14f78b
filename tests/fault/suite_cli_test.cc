// The suite's command line, end to end on the built suite: selection by filter,
// --exact and --skip, --list, one-thread ordering, failures that do not stop the
// run, malformed options, and sharding. Selections are read from the JUnit report
// of a real run, so they show what ran, not what was meant to.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "suite_cases.h"
#include "suite_run.h"

namespace {

using suite_probe::RunSuite;
using suite_probe::SuiteRun;

std::vector<std::string> Ran(const SuiteRun& run) {
  std::vector<std::string> names;
  for (const auto& [name, verdict] : run.verdicts) names.push_back(name);
  return names;  // sorted, as the map keeps them
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The case names of the report's "test <name> ..." lines, in the order printed.
std::vector<std::string> ReportOrder(const std::string& report) {
  std::vector<std::string> names;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("test ")) continue;
    size_t end = line.find(" ...");
    if (end != std::string::npos) names.push_back(line.substr(5, end - 5));
  }
  return names;
}

testkit::RunResult RunPlain(std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return testkit::Run(suite_probe::SuiteCommand(SUITE, std::move(args), env));
}

void ExpectNothingLeft(const SuiteRun& run) {
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << testing::PrintToString(run.left_in_tmpdir);
  EXPECT_TRUE(run.stray_processes.empty()) << testing::PrintToString(run.stray_processes);
}

TEST(SuiteCli, FilterSelectsEveryCaseWhoseNameHoldsIt) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> selections = {
      {"native_list",
       {"native_list_empty", "native_list_one_default_terse", "native_list_one_verbose_full"}},
      {"native_deliver",
       {"native_deliver", "native_deliver_no_target",
        "native_deliver_with_both_args_backward_compat",
        "native_deliver_without_from_arg_resolution_error"}},
      {"poll", {"deferred_send_does_not_wake_idle_poll", "native_poll_and_deliver"}},
  };
  for (const auto& [filter, expected] : selections) {
    SuiteRun run = RunSuite(SUITE, {filter});
    EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
    EXPECT_EQ(Ran(run), Sorted(expected)) << "filter " << filter;
    ExpectNothingLeft(run);
  }
}

TEST(SuiteCli, FilterMatchingNothingRunsNothingAndPasses) {
  SuiteRun run = RunSuite(SUITE, {"no_case_is_named_like_this"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_TRUE(run.verdicts.empty()) << testing::PrintToString(Ran(run));
}

TEST(SuiteCli, ListPrintsEveryNameInTableOrderThenTheCount) {
  testkit::RunResult r = RunPlain({"--list"});
  std::string expected;
  for (std::string_view name : suite_probe::kSuiteCases) expected += std::string(name) + ": test\n";
  EXPECT_EQ(r.status.code(), 0);
  EXPECT_EQ(r.out, expected + "\n24 tests, 0 benchmarks\n");
  r = RunPlain({"--list", "-q"});
  EXPECT_EQ(r.out, expected);
}

TEST(SuiteCli, ExactMatchesWholeNamesOnly) {
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_deliver", "native_setu"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_EQ(Ran(run), std::vector<std::string>{"native_deliver"});
}

TEST(SuiteCli, SkipLeavesOutEveryCaseWhoseNameHoldsIt) {
  SuiteRun run = RunSuite(SUITE, {"native_deliver", "--skip", "no_target", "--skip=without"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_EQ(Ran(run), Sorted({"native_deliver", "native_deliver_with_both_args_backward_compat"}));
}

TEST(SuiteCli, OneThreadRunsInTableOrder) {
  // Every case but the two slow poll cases and the deferred one.
  SuiteRun run =
      RunSuite(SUITE, {"--test-threads", "1", "native_", "--skip", "poll", "--skip", "spool"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  std::vector<std::string> expected;
  for (std::string_view name : suite_probe::kSuiteCases) {
    if (name.starts_with("native_") && name.find("poll") == std::string_view::npos &&
        name.find("spool") == std::string_view::npos) {
      expected.emplace_back(name);
    }
  }
  EXPECT_EQ(ReportOrder(run.result.out), expected) << run.result.out;
}

TEST(SuiteCli, FailingCaseDoesNotStopTheOthers) {
  // One at a time, so the case after the failing one demonstrably runs after it.
  SuiteRun run = RunSuite(FAULTY_SUITE, {"--test-threads", "1", "native_stop", "native_setup"},
                          {{"AVIK_FAULT", "stop_exit_3"}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  EXPECT_EQ(
      ReportOrder(run.result.out),
      (std::vector<std::string>{"native_setup", "native_stop_all", "native_stop_nonexistent"}));
  ASSERT_EQ(run.verdicts.size(), 3u);
  EXPECT_TRUE(run.verdicts.at("native_setup").passed);
  EXPECT_FALSE(run.verdicts.at("native_stop_all").passed);
  EXPECT_TRUE(run.verdicts.at("native_stop_nonexistent").passed);
  EXPECT_NE(run.result.out.find("2 passed, 1 failed"), std::string::npos) << run.result.out;
  ExpectNothingLeft(run);
}

TEST(SuiteCli, MalformedOptionEndsWithStatus2AndRunsNothing) {
  const std::vector<std::vector<std::string>> malformed = {
      {"--test-threads", "0"}, {"--test-threads", "two"},
      {"--test-threads"},      {"--skip"},
      {"--no-such-option"},    {"--junit"},
  };
  for (const std::vector<std::string>& args : malformed) {
    testkit::RunResult r = RunPlain(args);
    EXPECT_EQ(r.status.code(), 2) << testing::PrintToString(args) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("running"), std::string::npos) << testing::PrintToString(args);
  }
}

TEST(SuiteCli, ThreeShardsRunEveryCaseExactlyOnce) {
  std::vector<std::string> ran;
  for (int index = 0; index < 3; ++index) {
    SuiteRun run = RunSuite(
        SUITE, {}, {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", std::to_string(index)}});
    EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
    EXPECT_EQ(run.verdicts.size(), 8u) << "shard " << index;
    for (std::string& name : Ran(run)) ran.push_back(std::move(name));
  }
  std::vector<std::string> all(suite_probe::kSuiteCases.begin(), suite_probe::kSuiteCases.end());
  EXPECT_EQ(Sorted(ran), Sorted(all));

  testkit::RunResult bad = RunPlain({}, {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "3"}});
  EXPECT_EQ(bad.status.code(), 1) << bad.err;
}

}  // namespace
