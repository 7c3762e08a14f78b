#pragma once
// The runner storm's oracle: from the behaviour each run of a case met (read off
// the case's transcripts, by the command line the stand-in was given), what its
// outcome must be in JUnit, attempt by attempt; and how its attempts must add up
// under --retries and --flaky-fails.
// Errors: std::runtime_error for a JUnit report that cannot be read; a broken
// promise is a Failure.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storm_plan.h"

namespace storm {

// Quoted command line, as a transcript shows it -> the behaviour it met.
using Behaviours = std::map<std::string, std::string>;
// The stand-in keeps each command line it was given under its hash in `calls`.
Behaviours ReadBehaviours(const std::filesystem::path& calls, const std::vector<std::string>& table);

struct AttemptReport {
  std::string kind;  // passed, failure, timeout, leak, flaky, interrupted
  std::string message;
  std::optional<std::string> transcript;  // unknown for a pass without --show-output
  double seconds = 0;
};

struct CaseReport {
  std::string name;
  bool run_fault = false;          // the run's own failure (`run-failed`), no case
  bool skipped = false;            // not run, or ignored
  std::string earlier_element;     // flakyFailure or rerunFailure, when retried
  std::vector<AttemptReport> attempts;  // in order; the last is the case's outcome
};

// Every <testcase> of the report in its order (a name once per --repeat round).
std::vector<CaseReport> ReadCaseReports(const std::filesystem::path& junit);

// A pass shows its transcript only under --show-output: in the JSON stream's
// `stdout`, or in the console's "successes" and "flaky" sections.
void AddPassTranscripts(std::vector<CaseReport>& cases, const std::string& console, bool json);

struct VerdictRules {
  bool timeout = false;      // --timeout was given
  bool any_may_time_out = false;  // ...and is short enough for a sound case on a loaded machine
  bool stopped = false;      // the run was sent a stop signal
  bool flaky_fails = false;
  unsigned retries = 0;
  unsigned timeout_seconds = 0;
  bool no_cgroup = false;    // the run could not write a cgroup
  bool unattributed = false;  // the run failed with a leak it could tie to no case
  // The run was stopped by SIGTSTP and resumed: no --timeout counts that time, but
  // a case's own time windows (the wake within 2 s) do, so any case may fail them.
  bool paused = false;
};

// The run's own failure in the report: the kind its `run-failed` testcase names.
std::optional<std::string> RunFaultKind(const std::vector<CaseReport>& cases);

std::optional<Failure> CheckVerdicts(const std::vector<CaseReport>& cases, const Behaviours& behaviours,
                                     const VerdictRules& rules);

}  // namespace storm
