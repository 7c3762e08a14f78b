#pragma once
// What the runner's outputs say of each case, for the runner storm to hold
// against each other: the JSON stream's and the console's outcome per case, and
// the console's summary line against the JUnit report's counts.
// No errors are thrown; a disagreement is a Failure.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "storm_plan.h"

namespace storm {

using Outcomes = std::map<std::string, bool>;  // case -> passed

Outcomes JsonOutcomes(const std::string& out);
// The cases the JSON stream says were started.
std::set<std::string> JsonStarted(const std::string& out);
Outcomes ConsoleOutcomes(const std::string& out, bool flaky_fails);
// `what` is the invariant, "junit-vs-<the other output>".
std::optional<Failure> Compare(const Outcomes& junit, const Outcomes& other, const std::string& what);
std::optional<Failure> CheckSummary(const std::string& console, const std::string& junit_xml);
// The run's own failure (a leak no case answered for, a folder left...), which
// JUnit gives as a `run-failed` testcase of kind `junit_fault`: the JSON stream's
// last event must carry it (`run_failed`), the console's result line name it.
std::optional<Failure> CompareRunFault(const std::optional<std::string>& junit_fault, const std::string& console,
                                       bool json);

}  // namespace storm
