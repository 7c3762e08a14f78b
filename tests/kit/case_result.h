#pragma once
// What became of one case in one round, as every output (console, JUnit, JSON,
// exit status and the rerun record) reads it, and the one table of outcomes they
// all follow. Plain data. No errors.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// One run of a case function.
struct Attempt {
  std::string message;     // why it failed; empty when it passed
  std::string output;      // what it wrote through CaseOutput()
  std::string transcript;  // what its tool runs did
  std::chrono::nanoseconds duration{};
};

struct CaseResult {
  std::string_view name;
  bool passed = false;
  bool ignored = false;
  // Stopped by a signal to the runner: while it ran (`started`), or before it began.
  bool interrupted = false;
  // False for a case that never began: interrupted, or left after --fail-fast.
  bool started = true;
  bool timed_out = false;
  bool leaked = false;  // left a process running
  // Passed on a retry after the attempts in `earlier` failed.
  bool flaky = false;
  // The attempts before the last one, in order; each of them failed.
  std::vector<Attempt> earlier;
  // The last attempt: why it failed, or why it did not run or was ignored.
  std::string message;
  std::string output;
  std::string transcript;  // kept for a failed case (or --show-output)
  std::chrono::nanoseconds duration{};  // of every attempt together
};

// Each case counts in exactly one class. An outcome that fails the run is
// `kFailed` everywhere: a <failure> in JUnit, a "failed" event in JSON, exit 1.
enum class Outcome {
  kPassed,   // ok (a flaky pass too, unless --flaky-fails)
  kFailed,   // failed, timed out, leaked, interrupted while running, flaky under --flaky-fails
  kIgnored,  // marked ignored
  kNotRun,   // never started: interrupted, or left by --fail-fast
};
Outcome OutcomeOf(const CaseResult& result, bool flaky_fails);

// How many results fall in each class, with the subsets the summary names.
struct Tally {
  size_t passed = 0, failed = 0, ignored = 0, not_run = 0;
  size_t flaky_passed = 0;  // of passed
  size_t flaky_failed = 0;  // of failed: flaky under --flaky-fails
  size_t interrupted = 0;   // of failed
};
Tally Count(const std::vector<CaseResult>& results, bool flaky_fails);

// Why a failed case failed: its message, or for a flaky pass under --flaky-fails
// how many attempts failed first.
std::string VerdictMessage(const CaseResult& result, bool flaky_fails);

// What failed the run itself rather than any one case: something left behind that
// no case answered for, or what ended the run before any case ran.
struct RunFault {
  std::string kind;     // short, e.g. "unattributed leak": the result line names it
  std::string message;  // the whole of it, e.g. "unattributed leak: sleep 50 (pid 42)"
};

// What a run leaves out, and why it stopped early.
struct RunTotals {
  int signal = 0;  // the signal that stopped the run, or 0
  size_t filtered_out = 0;
  size_t other_shards = 0;  // selected, but given to other shards
  std::vector<RunFault> faults;  // each fails the run, whatever the cases did
};

// "run failed: <kind>[, <kind>...]" for the result and summary lines; "" when
// nothing failed the run itself.
std::string RunFaultsNamed(const std::vector<RunFault>& faults);

// Seconds with two decimals, e.g. "1.25s".
std::string FormatSeconds(std::chrono::nanoseconds duration);

}  // namespace testkit
