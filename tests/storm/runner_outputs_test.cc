/*
 * Feeds hand-written outputs and case reports to CompareRunFault, CheckSummary and CheckVerdicts,
 * without starting a suite. The checks return a Failure on disagreement, so EXPECT_TRUE on a
 * result means that it must object and EXPECT_FALSE that it must accept. The verdict tests change
 * one VerdictRules field at a time on an object they keep, so the order of their statements
 * matters.
 */
#include "runner_outputs.h"

#include <gtest/gtest.h>

#include "runner_verdict.h"

namespace storm {
namespace {

// Common start of both JSON streams below: each appends its own closing suite event. The "started"
// suite event here must not be taken for that closing one.
const std::string kJsonEnd = R"({"type":"suite","event":"started","test_count":2})" "\n"
                             R"({"type":"test","name":"a","event":"ok"})" "\n";

TEST(RunnerOutputsTest, TheRunsOwnFailureMustBeSaidByEveryOutput) {
  struct Row {
    const char* what;
    std::optional<std::string> junit;  // the kind JUnit's run-failed testcase names
    std::string console;
    bool json;
    bool holds;
  };
  const std::string failed_json =
      kJsonEnd + R"j({"type":"suite","event":"failed","passed":1,"failed":0,"run_failed":["unattributed leak: sleep 20 (pid 7)"]})j" "\n";
  // Has no run_failed member at all, which must read as a run that did not fail.
  const std::string ok_json = kJsonEnd + R"({"type":"suite","event":"ok","passed":1,"failed":0})" "\n";
  // JSON is compared only for whether a fault is there, the console also for its kind, so the row
  // with another kind is a console one.
  const Row rows[] = {
      {"json names it", "unattributed leak", failed_json, true, true},
      {"json leaves it out", "unattributed leak", ok_json, true, false},
      {"json invents one", std::nullopt, failed_json, true, false},
      {"neither", std::nullopt, ok_json, true, true},
      {"console names it", "unattributed leak", "result: 1 passed, 0 failed, run failed: unattributed leak\n", false, true},
      {"console another kind", "unattributed leak", "result: 1 passed, 0 failed, run failed: sandbox not removed\n",
       false, false},
      {"console leaves it out", "unattributed leak", "result: 1 passed, 0 failed\n", false, false},
      {"console invents one", std::nullopt, "result: 1 passed, 0 failed, run failed: unattributed leak\n", false, false},
  };
  for (const Row& row : rows) {
    // No Failure means that the outputs agree, hence the negation before comparing with `holds`.
    EXPECT_EQ(!CompareRunFault(row.junit, row.console, row.json).has_value(), row.holds) << row.what;
  }
}

TEST(RunnerOutputsTest, TheSummaryCountsCasesNotTheRunsOwnFailure) {
  const std::string xml = R"(<testcase classname="s" name="a" time="1"/>)"
                          R"(<testcase classname="s" name="run-failed" time="0"><error type="unattributed leak"/></testcase>)";
  // Two testcases less the run-failed one make 1 case; its <error> is not counted as a <failure>,
  // so 1 passed and 0 failed agree.
  EXPECT_FALSE(CheckSummary("result: 1 passed, 0 failed, run failed: unattributed leak", xml));
  // Saying 2 passed would count the run's own failure as a case.
  EXPECT_TRUE(CheckSummary("result: 2 passed, 0 failed", xml));
}

// A process that left its case's cgroup is found only at the run's end, so the
// case may pass then, but only if the run failed for it.
TEST(RunnerVerdictTest, AnEscapedLeakPassesOnlyWhenTheRunFailsForIt) {
  const std::string line = "/x/native_avik_storm setup p";
  const Behaviours behaviours = {{line, "leave-cgroup"}};
  CaseReport c{"a", false, false, "", {{"passed", "", "run 1: " + line + "\n  exit status: 0 after 0.1 s\n", 0.1}}};
  VerdictRules rules;
  EXPECT_TRUE(CheckVerdicts({c}, behaviours, rules)) << "a pass, and nothing fails the run";
  rules.unattributed = true;
  EXPECT_FALSE(CheckVerdicts({c}, behaviours, rules));
  const Behaviours daemon = {{line, "daemon"}};
  EXPECT_TRUE(CheckVerdicts({c}, daemon, rules)) << "a daemon stays in its case's cgroup";
  // `unattributed` is still set from above, so this changes only whether the case had a cgroup.
  rules.no_cgroup = true;
  EXPECT_FALSE(CheckVerdicts({c}, daemon, rules)) << "without one it may be found only at the end";
  // Its checks decide then: an earlier run that only looked like the tool may fail it.
  const std::string setup = "/x/native_avik_storm setup q";
  // Two runs in one attempt: the first exits 1 as its behaviour says, the second leaves the cgroup
  // and exits 0.
  const Behaviours both = {{setup, "exit:1"}, {line, "leave-cgroup"}};
  CaseReport failed{"b", false, false, "", {{"failure", "", "run 1: " + setup + "\n  exit status: 1 after 0.1 s\n" +
                                                              "run 2: " + line + "\n  exit status: 0 after 0.1 s\n", 0.2}}};
  EXPECT_FALSE(CheckVerdicts({failed}, both, rules));
  // Only this flag is taken back; `no_cgroup` stays set for the last check.
  rules.unattributed = false;
  EXPECT_TRUE(CheckVerdicts({failed}, both, rules)) << "nothing fails the run, so the case must leak";
}

// A stopped and resumed run pauses every --timeout, not a case's own windows: a
// case whose wait spanned the stop may fail, whatever its tool did.
TEST(RunnerVerdictTest, AfterCtrlZAnyCaseMayFailItsOwnTimeWindow) {
  const std::string line = "/x/native_avik_storm poll p --once";
  CaseReport c{"a", false, false, "",
               {{"failure", "normal send did not wake poll within 2 s",
                 "run 1: " + line + "\n  exit status: 0 after 0.1 s\n", 0.1}}};
  for (const char* behaviour : {"leave-cgroup", "daemon"}) {
    SCOPED_TRACE(behaviour);
    const Behaviours behaviours = {{line, behaviour}};
    // Fresh rules for each behaviour, so that `paused` set in the first pass does not carry over
    // and spoil the unpaused check of the second.
    VerdictRules rules;
    EXPECT_TRUE(CheckVerdicts({c}, behaviours, rules));
    rules.paused = true;
    // The same report and behaviours as two lines above: the pause alone makes the timing failure
    // acceptable.
    EXPECT_FALSE(CheckVerdicts({c}, behaviours, rules));
  }
}

}  // namespace
}  // namespace storm
