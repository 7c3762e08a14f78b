#pragma once
// One run of a built suite, judged from outside: its exit status and report, the
// verdicts of its JUnit report, and what it left behind. Every run gets a fresh
// TMPDIR of its own, so a sandbox home or a tool process that outlives the run
// can be told apart from everything else on the machine.
// Errors: testkit::RunError when the suite cannot be run; std::runtime_error for
// an unreadable report.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "junit_verdicts.h"

namespace suite_probe {

struct SuiteRun {
  testkit::RunResult result;
  // Empty when the run wrote no report.
  std::map<std::string, Verdict> verdicts;
  // The report's own text, for what verdicts do not carry (system-out).
  std::string report_text;
  // Entries still in the run's TMPDIR once it ended.
  std::vector<std::string> left_in_tmpdir;
  // Processes still alive with the run's TMPDIR in their environment.
  std::vector<std::string> stray_processes;
};

// `suite` with `args`, the variables of sharding, reports, faults and sessions
// removed from its environment, then `env` applied (a pair with an empty value
// removes the variable).
testkit::Command SuiteCommand(const std::string& suite, std::vector<std::string> args,
                              const std::vector<std::pair<std::string, std::string>>& env = {});

// Runs SuiteCommand(suite, args, env) with `--junit <report>` added and `TMPDIR`
// set to a fresh directory; through `wrapper` (a program and its first arguments)
// when one is given.
SuiteRun RunSuite(const std::string& suite, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::vector<std::string>& wrapper = {});

// The report and messages of a run in one text, for a test's failure message.
std::string Describe(const SuiteRun& run);

}  // namespace suite_probe
