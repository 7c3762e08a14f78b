#pragma once
// JUnit XML for CI tools, in the forms Maven Surefire and nextest write:
// testsuites, one testsuite per round (a single round keeps the suite's name), and
// a testcase per case. A case that fails the run has a <failure>, each earlier
// attempt of it a <rerunFailure>; a flaky pass keeps its failed attempts as
// <flakyFailure>; a case that did not run is <skipped> with its reason. Whatever
// bytes a message holds, the document stays well-formed XML. No errors.

#include <chrono>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "case_result.h"

namespace testkit {

struct JunitRound {
  std::vector<CaseResult> results;
  std::chrono::nanoseconds wall{};
  std::string timestamp = {};  // when the round began, "2026-01-31T12:00:00" in UTC
};

struct JunitRun {
  std::string_view suite_name;
  std::string hostname = {};
  std::string timestamp = {};  // when the run began
  std::chrono::nanoseconds wall{};
  bool flaky_fails = false;
  // What failed the run itself: a testcase "run-failed" with an <error> naming
  // them, in the last suite (a suite of its own when no round ran).
  std::vector<RunFault> faults = {};
};

void WriteJunit(std::ostream& out, const JunitRun& run, std::span<const JunitRound> rounds);

// A report that stands where the real one will go while the run lasts: one
// testcase with an <error>, so a run that never ends leaves no report that a
// consumer reads as a pass.
std::string JunitPlaceholder(const JunitRun& run);

// `raw` as XML character data, or as an attribute value when `attribute` is set:
// invalid UTF-8 becomes U+FFFD, markup characters become entities, and characters
// that XML 1.0 forbids are written visibly as in messages (\0, \u{1b}).
std::string XmlEscape(std::string_view raw, bool attribute);

// "2026-01-31T12:00:00": `when` in UTC, as JUnit's timestamp attribute takes it.
std::string JunitTimestamp(std::chrono::system_clock::time_point when);

}  // namespace testkit
