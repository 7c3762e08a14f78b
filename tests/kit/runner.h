#pragma once
// The case runner: selects cases by name, runs them on worker threads, captures
// their output, and reports. RunCases() never throws; its result is the process
// exit status: 0 when every selected case passed (or none was selected, unless
// --no-tests=fail: 4), 1 when any failed, 2 for malformed options or a report path
// that cannot be written, 3 when the report could not be written after the run,
// 128 + N when signal N stopped the run. SIGINT, SIGTERM and SIGHUP are blocked
// from its start and stay blocked when it returns: one that comes after the run
// has nothing left to stop, and must not turn a complete report's status into a
// death by signal. A case fails by throwing; Failure and any other std::exception
// are reported by their what().

#include <ostream>
#include <span>

#include "case_output.h"  // CaseOutput(), for the cases
#include "case_record.h"

namespace testkit {

int RunCases(int argc, char** argv, std::span<const CaseRecord> cases);

}  // namespace testkit

// Defines a case function and records the line of its definition.
#define TESTKIT_CASE(name)                                              \
  void name();                                                          \
  inline constexpr ::testkit::SourcePos name##_pos{__FILE__, __LINE__}; \
  void name()

// A table row for a case defined with TESTKIT_CASE: the name's span starts at
// column 4 of its definition line.
#define TESTKIT_ROW(name)                                                            \
  ::testkit::CaseRecord {                                                            \
#name, &name, name##_pos.file, name##_pos.line, 4, name##_pos.line,              \
        4 + static_cast < int>(sizeof(#name)) - 1, ::testkit::CaseKind::kIntegration \
  }
