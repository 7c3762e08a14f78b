#pragma once
// What a run may have left behind: files in a directory, and processes still
// carrying a mark in their environment. No errors: what cannot be read is skipped.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace suite_probe {

// The names of the entries in `dir`; empty when it has none or does not exist.
std::vector<std::string> EntriesOf(const std::filesystem::path& dir);

// "<pid> <command line>" of every process whose environment holds exactly the
// entry `name=value`. Processes of other users, unreadable here, are not seen.
std::vector<std::string> ProcessesWithEnvEntry(std::string_view entry);

// "<pid> <command line>" of every process with `arg` among its arguments: for what
// a run may leave without any of its environment.
std::vector<std::string> ProcessesWithArgument(std::string_view arg);

}  // namespace suite_probe
