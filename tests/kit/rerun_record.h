#pragma once
// What --rerun-failed reruns: every case that did not pass the last time it ran,
// or never ran. The record, a small text file beside the executable
// ("<executable>.last-run", so each build tree keeps its own), lists the cases
// that passed when they last ran. A case joins it only by passing in a run that
// reached its end, and leaves it when a run that takes it starts, and again when
// that run fails it or ends without finishing it: a run that is killed, or aborts,
// leaves its cases to be rerun. Cases a run does not take keep their state.
// Several runs of one executable at once (`ctest -j` runs a process per case) each
// update the record as a read-modify-write under an exclusive flock(), in place,
// so no run's update is lost.
// Errors: reading and updating return why they could not, naming the path and the
// errno; nothing throws. A record that could be opened but not written is emptied,
// so it vouches for nothing; one this user cannot update at all is not trusted.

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

// The record as --rerun-failed may go by it; nullopt, with `why`, when there is
// none or it cannot be trusted: this user could not update it, so runs since the
// one that wrote it may have left no trace.
std::optional<RerunRecord> ReadRerunRecord(const std::filesystem::path& path, std::string& why);

// Before any case starts: the cases in `starting` leave the passed set, and the
// record says a run is under way. Returns "" once written; otherwise why not.
std::string RecordRunStarting(const std::filesystem::path& path,
                              const std::set<std::string>& starting);

// At the end of a run: the cases in `passed` join the passed set, and those in
// `not_passed` (failed, or not finished) leave it. Returns "" or why not.
std::string RecordRunEnded(const std::filesystem::path& path, const std::set<std::string>& passed,
                           const std::set<std::string>& not_passed);

}  // namespace testkit
