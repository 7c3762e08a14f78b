#pragma once
// What --rerun-failed reruns: the names of the cases that failed or did not run in
// the last run, kept in a small text file beside the executable
// ("<executable>.last-run"), so each build tree keeps its own. No errors: a record
// that cannot be read counts as missing, one that cannot be written is not kept.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace testkit {

// "<this executable>.last-run"; empty when the executable's path is unknown.
std::filesystem::path RerunRecordPath();

// nullopt when there is no record: everything runs.
std::optional<std::set<std::string>> ReadRerunRecord(const std::filesystem::path& path);

// Replaces the record at once (write, then rename) with the cases of `results`
// that did not pass.
void WriteRerunRecord(const std::filesystem::path& path, const std::vector<CaseResult>& results,
                      bool flaky_fails);

}  // namespace testkit
