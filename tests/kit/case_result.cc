/*
 * Sorts each case result into one outcome and builds the counts and texts of a run's reports from
 * it. Count classifies through OutcomeOf, so its totals follow the same precedence; the other
 * functions only format what they are given.
 */
#include "case_result.h"

#include <cstdio>

namespace testkit {

Outcome OutcomeOf(const CaseResult& r, bool flaky_fails) {
  // Order matters: an ignored or never-started result can also have `passed` false, and would
  // count as failed if that were tested first.
  if (r.ignored) return Outcome::kIgnored;
  if (!r.started) return Outcome::kNotRun;
  if (!r.passed || (r.flaky && flaky_fails)) return Outcome::kFailed;
  return Outcome::kPassed;
}

Tally Count(const std::vector<CaseResult>& results, bool flaky_fails) {
  Tally t;
  for (const CaseResult& r : results) {
    switch (OutcomeOf(r, flaky_fails)) {
      case Outcome::kPassed:
        ++t.passed;
        t.flaky_passed += r.flaky ? 1 : 0;
        break;
      case Outcome::kFailed:
        ++t.failed;
        // A case interrupted before it began lands in kNotRun, so it is not counted here.
        t.interrupted += r.interrupted ? 1 : 0;
        t.flaky_failed += r.flaky ? 1 : 0;
        break;
      case Outcome::kIgnored:
        ++t.ignored;
        break;
      case Outcome::kNotRun:
        ++t.not_run;
        break;
    }
  }
  return t;
}

std::string VerdictMessage(const CaseResult& r, bool flaky_fails) {
  if (!(r.flaky && flaky_fails)) return r.message;
  // Two earlier attempts read "2 attempts failed before attempt 3 passed".
  const size_t failed = r.earlier.size();
  return "flaky: " + std::to_string(failed) + (failed == 1 ? " attempt" : " attempts") +
         " failed before attempt " + std::to_string(failed + 1) +
         " passed, and --flaky-fails counts that as a failure";
}

std::string RunFaultsNamed(const std::vector<RunFault>& faults) {
  std::string kinds;
  for (const RunFault& f : faults) {
    // A repeated kind is named once, at its first place.
    if (kinds.find(f.kind) == std::string::npos) kinds += (kinds.empty() ? "" : ", ") + f.kind;
  }
  return kinds.empty() ? "" : "run failed: " + kinds;
}

std::string FormatSeconds(std::chrono::nanoseconds duration) {
  char text[32];
  // Converting to floating-point seconds keeps the fraction.
  std::snprintf(text, sizeof text, "%.2fs", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace testkit
