#pragma once
// What --rerun-failed reruns: every case that did not pass the last time it ran,
// or never ran. The record, a small text file beside the executable
// ("<executable>.last-run", so each build tree keeps its own), lists the cases
// that passed when they last ran. A case joins it only by passing in a run that
// reached its end, and leaves it when a run that takes it starts: a run that is
// killed, or aborts, leaves its cases to be rerun. Cases a run does not take keep
// their state. No errors: a record that cannot be read counts as missing, one
// that cannot be written is not kept.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace testkit {

// "<this executable>.last-run"; empty when the executable's path is unknown.
std::filesystem::path RerunRecordPath();

struct RerunRecord {
  std::set<std::string> passed;
  bool incomplete = false;  // a run was under way, or ended without reaching its end
};

// nullopt when there is no record: everything runs.
std::optional<RerunRecord> ReadRerunRecord(const std::filesystem::path& path);

// Before any case starts: the cases in `starting` leave the passed set, and the
// record says a run is under way.
void RecordRunStarting(const std::filesystem::path& path, const std::set<std::string>& starting);

// At the end of a run: the cases in `passed` join the passed set.
void RecordRunEnded(const std::filesystem::path& path, const std::set<std::string>& passed);

}  // namespace testkit
