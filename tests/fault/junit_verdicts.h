#pragma once
// The verdicts of a suite run, read back from its JUnit report.
// Errors: std::runtime_error for a report that is missing or not well-formed.

#include <filesystem>
#include <map>
#include <string>

namespace suite_probe {

struct Verdict {
  bool passed = false;
  // The failure's whole text (its message attribute when it has no text).
  std::string message;
};

// Case name -> verdict, for every <testcase> of the report.
std::map<std::string, Verdict> ReadJunitVerdicts(const std::filesystem::path& report);

}  // namespace suite_probe
