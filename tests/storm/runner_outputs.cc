/*
 * Turns what a test run printed, as JSON lines or as console text, into maps from case name to
 * passed, and holds those and the run's totals against its JUnit report. The parsers feed Compare,
 * which looks for a name or verdict that only one side has. CheckSummary and CompareRunFault scan
 * the raw text themselves. An empty optional means the two sides agree; otherwise the Failure
 * names the invariant and what each side said.
 */
#include "runner_outputs.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace storm {
namespace {

// The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
size_t Occurrences(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

std::optional<Failure> Compare(const Outcomes& junit, const Outcomes& other, const std::string& what) {
  for (const auto& [name, passed] : junit) {
    auto it = other.find(name);
    // substr(9) drops "junit-vs-", leaving "console" of "junit-vs-console"; `what` must be at
    // least those nine characters long, or substr throws.
    if (it == other.end()) return Failure{what, name + " is in JUnit but not in the " + what.substr(9)};
    if (it->second != passed) {
      return Failure{what, name + ": JUnit says " + (passed ? "passed" : "failed") + ", the " +
                               what.substr(9) + " says " + (it->second ? "passed" : "failed")};
    }
  }
  // Verdicts of shared names were compared above, so only names unknown to JUnit are left to find.
  for (const auto& [name, passed] : other) {
    if (!junit.count(name)) return Failure{what, name + " is in the " + what.substr(9) + " but not in JUnit"};
  }
  return std::nullopt;
}

Outcomes JsonOutcomes(const std::string& out) {
  Outcomes outcomes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is no JSON becomes a discarded value, which is no object
    // and is skipped.
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("type", "") != "test") continue;
    std::string event = e.value("event", "");
    // A later event for the same name overwrites the earlier one, so under --repeat the last round
    // decides.
    if (event == "ok" || event == "failed") outcomes[e.value("name", "")] = event == "ok";
  }
  return outcomes;
}

std::set<std::string> JsonStarted(const std::string& out) {
  std::set<std::string> started;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("type", "") == "test" && e.value("event", "") == "started") {
      started.insert(e.value("name", ""));
    }
  }
  return started;
}

Outcomes ConsoleOutcomes(const std::string& out, bool flaky_fails) {
  Outcomes outcomes;
  static const std::regex kLine(R"(^test (\S+) \.\.\. (\S+))");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    std::string word = m[2];
    if (word == "ignored") continue;
    // Any word but "ok" and a tolerated "FLAKY" counts as failed; "ignored" leaves no entry at
    // all.
    outcomes[m[1]] = word == "ok" || (word == "FLAKY" && !flaky_fails);
  }
  return outcomes;
}

std::optional<Failure> CheckSummary(const std::string& console, const std::string& xml) {
  // The summary counts every round of --repeat; so does JUnit, a testsuite each.
  static const std::regex kSummary(R"(result: (\d+) passed(?: \(\d+ flaky\))?, (\d+) failed)");
  std::smatch m;
  if (!std::regex_search(console, m, kSummary)) return Failure{"summary", "no summary line on the console"};
  // The run's own failure is a testcase of its own, an <error>, and no case.
  const size_t cases = Occurrences(xml, "<testcase ") - Occurrences(xml, " name=\"run-failed\""),
               failures = Occurrences(xml, "<failure "),
               skipped = Occurrences(xml, "<skipped");
  // With 5 testcases, one of them run-failed, 1 failure and 1 skipped, cases is 4 and the console
  // must say 2 passed, 1 failed.
  if (std::stoul(m[2]) != failures || std::stoul(m[1]) != cases - failures - skipped) {
    return Failure{"summary", "the console says " + m[0].str() + ", JUnit " +
                                  std::to_string(cases - failures - skipped) + " passed, " +
                                  std::to_string(failures) + " failed"};
  }
  return std::nullopt;
}

std::optional<Failure> CompareRunFault(const std::optional<std::string>& junit_fault, const std::string& console,
                                       bool json) {
  std::optional<std::string> said;  // what the output says of the run, when it failed
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    if (json) {
      nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("type", "") != "suite" || e.value("event", "") == "started") continue;
      // Each closing suite event replaces what an earlier one said, so only the last decides; an
      // empty run_failed array counts as no failure.
      said.reset();
      const auto faults = e.find("run_failed");
      if (faults != e.end() && faults->is_array() && !faults->empty()) said = faults->dump();
    } else if (line.rfind("result: ", 0) == 0) {
      const size_t at = line.find("run failed: ");
      said = at == std::string::npos ? std::nullopt : std::optional(line.substr(at));
    }
  }
  const std::string what = json ? "junit-vs-json stream" : "junit-vs-console";
  if (junit_fault && !said) {
    return Failure{what, "JUnit says the run failed (" + *junit_fault + "), the " + what.substr(9) + " does not"};
  }
  // Past this check both sides report a fault or neither does, which the dereference of `said`
  // below relies on.
  if (!junit_fault && said) return Failure{what, "the " + what.substr(9) + " says the run failed, JUnit does not: " + *said};
  // Its messages name no kind; the console's result line names them all.
  if (junit_fault && !json && said->find(*junit_fault) == std::string::npos) {
    return Failure{what, "JUnit says the run failed (" + *junit_fault + "), the " + what.substr(9) + " says " + *said};
  }
  return std::nullopt;
}

}  // namespace storm
