// The suite's judgement, proven on broken tools: for every fault of the catalogue
// below, the suite built against avik_faulty must fail exactly the listed cases,
// each with a message that holds the given text, pass every other case, end with
// with status 1 (0 when none should fail), and leave neither a sandbox home nor a
// tool process behind. A row may run only the cases it concerns.
//
// To add a fault: give avik_faulty the fault, then add one row in fault_rows.cc.
//
// FAULT_MATRIX_CASES (names, comma-separated) narrows every row to those cases
// and skips the rows that run none of them: tests/fault/mutate uses it, since an
// edit of one case can change only the verdicts of the cases that run that code.
// FAULT_MATRIX_ROWS=failing (or passing) then keeps only the rows in which one of
// those cases should fail (or none should), so the likelier killers can go first.
// FAULT_MATRIX_SUITES=faulty skips the row of the missing tool, for an edit that
// cannot change what happens before a case's first run starts.
// FAULT_MATRIX_DUMP=<file> appends every failure of every row to that file, one
// line each (row, case, message quoted), for writing a new row's messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fault_rows.h"
#include "suite_cases.h"
#include "suite_run.h"
#include "text.h"

namespace fault_matrix {

std::string RowName(const Row& row) {
  if (!row.name.empty()) return row.name;
  if (row.suite == Suite::kMissingTool) return "missing_tool_executable";
  if (!row.fault.empty()) return row.fault;
  return row.env.empty() ? "sound_tool" : "sound_tool_with_session_id_set";
}

// A row shows as its name, not as its bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << RowName(row);
}

}  // namespace fault_matrix

namespace {

using fault_matrix::Failing;
using fault_matrix::Row;
using fault_matrix::Suite;
using suite_probe::SuiteRun;

std::vector<std::string> FocusCases() {
  std::vector<std::string> names;
  const char* focus = std::getenv("FAULT_MATRIX_CASES");
  std::istringstream list(focus == nullptr ? "" : focus);
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The cases the row runs, narrowed to FAULT_MATRIX_CASES when that is set.
std::vector<std::string> CasesToRun(const Row& row) {
  std::vector<std::string> cases = row.cases;
  if (cases.empty()) cases.assign(suite_probe::kSuiteCases.begin(), suite_probe::kSuiteCases.end());
  const std::vector<std::string> focus = FocusCases();
  if (focus.empty()) return cases;
  std::erase_if(cases, [&](const std::string& name) {
    return std::find(focus.begin(), focus.end(), name) == focus.end();
  });
  return cases;
}

bool Runs(const std::vector<std::string>& cases, const std::string& name) {
  return std::find(cases.begin(), cases.end(), name) != cases.end();
}

void DumpFailures(const std::string& row, const SuiteRun& run) {
  const char* path = std::getenv("FAULT_MATRIX_DUMP");
  if (path == nullptr || *path == '\0') return;
  std::ofstream dump(path, std::ios::app);
  for (const auto& [name, verdict] : run.verdicts) {
    if (!verdict.passed)
      dump << row << ' ' << name << ' ' << testkit::Quote(verdict.message) << '\n';
  }
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, FailsExactlyTheCasesThatCatchIt) {
  const Row& row = GetParam();
  const std::vector<std::string> cases = CasesToRun(row);
  if (cases.empty()) GTEST_SKIP() << "runs none of FAULT_MATRIX_CASES";
  std::vector<std::string> args;
  if (cases.size() < suite_probe::kSuiteCases.size()) {
    args.push_back("--exact");
    args.insert(args.end(), cases.begin(), cases.end());
  }
  std::vector<std::pair<std::string, std::string>> env = row.env;
  if (!row.fault.empty()) env.emplace_back("AVIK_FAULT", row.fault);
  const bool any_fails = std::any_of(row.failing.begin(), row.failing.end(),
                                     [&](const Failing& f) { return Runs(cases, f.name); });
  const std::string kind = std::getenv("FAULT_MATRIX_ROWS") ? std::getenv("FAULT_MATRIX_ROWS") : "";
  if ((kind == "failing" && !any_fails) || (kind == "passing" && any_fails)) {
    GTEST_SKIP() << "not among the FAULT_MATRIX_ROWS";
  }
  const char* suites = std::getenv("FAULT_MATRIX_SUITES");
  if (row.suite == Suite::kMissingTool && suites != nullptr && std::string(suites) == "faulty") {
    GTEST_SKIP() << "FAULT_MATRIX_SUITES=faulty";
  }
  const SuiteRun run = suite_probe::RunSuite(
      row.suite == Suite::kFaulty ? FAULTY_SUITE : MISSING_TOOL_SUITE, args, env);
  const std::string report = suite_probe::Describe(run);

  EXPECT_EQ(run.result.status.code(), any_fails ? 1 : 0) << report;
  EXPECT_EQ(run.verdicts.size(), cases.size()) << report;
  for (const Failing& f : row.failing) {
    if (!Runs(cases, f.name)) {
      // Only FAULT_MATRIX_CASES may leave out a case that the row says fails.
      EXPECT_FALSE(FocusCases().empty()) << f.name << " is not among the row's cases";
      continue;
    }
    EXPECT_TRUE(run.verdicts.contains(f.name)) << f.name << " missing from the report\n" << report;
  }
  for (const auto& [name, verdict] : run.verdicts) {
    auto expected = std::find_if(row.failing.begin(), row.failing.end(),
                                 [&](const Failing& f) { return f.name == name; });
    if (expected == row.failing.end()) {
      EXPECT_TRUE(verdict.passed) << name << " should pass, failed with:\n" << verdict.message;
      continue;
    }
    EXPECT_FALSE(verdict.passed) << name << " should fail";
    EXPECT_TRUE(fault_matrix::MessageMatches(expected->message, verdict.message))
        << name << ": message should be\n  " << testkit::Quote(expected->message) << "\nbut is\n  "
        << testkit::Quote(verdict.message);
  }
  DumpFailures(RowName(row), run);
  EXPECT_TRUE(run.left_in_tmpdir.empty())
      << "left in TMPDIR: " << testing::PrintToString(run.left_in_tmpdir);
  EXPECT_TRUE(run.stray_processes.empty())
      << "still running: " << testing::PrintToString(run.stray_processes);
}

// The matcher every row relies on: exact, each number hole one run of digits.
TEST(MessageMatches, IsExactApartFromNumberHoles) {
  using fault_matrix::MessageMatches;
  EXPECT_TRUE(MessageMatches("got: x\n", "got: x\n"));
  EXPECT_FALSE(MessageMatches("got: ", "got: x"));
  EXPECT_FALSE(MessageMatches("got: x", "got: "));
  EXPECT_FALSE(MessageMatches("got: x", "Got: x"));
  EXPECT_TRUE(MessageMatches("pid {number}, pid {number}", "pid 12, pid 3456"));
  EXPECT_FALSE(MessageMatches("pid {number}", "pid "));
  EXPECT_FALSE(MessageMatches("pid {number}", "pid 12x"));
  EXPECT_FALSE(MessageMatches("pid {number}", "pid x12"));
}

// Numbered instances, which CTest then names by the row (through PrintTo). The
// generator runs when tests are registered, after every table is initialised.
INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(fault_matrix::AllRows()));

}  // namespace
