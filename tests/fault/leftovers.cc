/*
 * Lists directory entries and searches /proc for processes that carry a given mark. Both process
 * searches share one scan and differ only in the file they match, environ or cmdline, since each
 * holds entries separated by NUL bytes.
 */
#include "leftovers.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "fd.h"

namespace suite_probe {
namespace fs = std::filesystem;

namespace {

// Compares whole entries, so `A=1` does not match `A=12` or `BA=1`; empty input matches nothing.
bool HoldsEntry(std::string_view environ_bytes, std::string_view entry) {
  while (!environ_bytes.empty()) {
    size_t end = environ_bytes.find('\0');
    if (environ_bytes.substr(0, end) == entry) return true;
    // The last entry may lack its closing NUL, and then there is nothing left to step over.
    if (end == std::string_view::npos) break;
    environ_bytes.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string> EntriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// "<pid> <command line>" of every process whose `file` in /proc holds `entry` as
// one of its NUL-separated entries.
std::vector<std::string> ProcessesWithEntry(const char* file, std::string_view entry) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Only all-digit names in /proc are processes; others, such as `self`, are skipped.
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    if (!HoldsEntry(testkit::ReadFileOrEmpty(proc.path() / file), entry)) continue;
    std::string cmdline = testkit::ReadFileOrEmpty(proc.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    found.push_back(pid + " " + cmdline);
  }
  return found;
}

}  // namespace

std::vector<std::string> ProcessesWithEnvEntry(std::string_view entry) {
  return ProcessesWithEntry("environ", entry);
}

std::vector<std::string> ProcessesWithArgument(std::string_view arg) {
  return ProcessesWithEntry("cmdline", arg);
}

}  // namespace suite_probe
