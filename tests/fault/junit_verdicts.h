#pragma once
// The verdicts of a suite run, read back from its JUnit report.
// Errors: std::runtime_error for a report that is missing or not well-formed.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace suite_probe {

struct Verdict {
  bool passed = false;
  // The failure's whole text (its message attribute when it has no text).
  std::string message;
};

// Every <testcase> of the report, in its order: under --repeat a name comes once
// per round.
std::vector<std::pair<std::string, Verdict>> ReadJunitTestcases(
    const std::filesystem::path& report);

// Case name -> verdict, the last <testcase> of each name.
std::map<std::string, Verdict> ReadJunitVerdicts(const std::filesystem::path& report);

}  // namespace suite_probe
