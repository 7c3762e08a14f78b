#include "rerun_record.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace testkit {
namespace {

constexpr std::string_view kHeader = "# cases that passed when they last ran (--rerun-failed)";
constexpr std::string_view kIncomplete = "# incomplete: a run took the cases below this line out";

// Replaces the record at once (write, then rename): several runs of one build may
// end at once, and each leaves a whole record.
void Write(const std::filesystem::path& path, const RerunRecord& record) {
  std::filesystem::path temp = path;
  temp += ".";
  temp += std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << kHeader << '\n';
    if (record.incomplete) out << kIncomplete << '\n';
    for (const std::string& name : record.passed) out << name << '\n';
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace

std::filesystem::path RerunRecordPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  exe += ".last-run";
  return exe;
}

std::optional<RerunRecord> ReadRerunRecord(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line != kHeader) return std::nullopt;
  RerunRecord record;
  while (std::getline(in, line)) {
    if (line == kIncomplete) {
      record.incomplete = true;
    } else if (!line.empty() && line[0] != '#') {
      record.passed.insert(line);
    }
  }
  return record;
}

void RecordRunStarting(const std::filesystem::path& path, const std::set<std::string>& starting) {
  if (path.empty()) return;
  RerunRecord record = ReadRerunRecord(path).value_or(RerunRecord{});
  for (const std::string& name : starting) record.passed.erase(name);
  record.incomplete = true;
  Write(path, record);
}

void RecordRunEnded(const std::filesystem::path& path, const std::set<std::string>& passed) {
  if (path.empty()) return;
  RerunRecord record = ReadRerunRecord(path).value_or(RerunRecord{});
  record.passed.insert(passed.begin(), passed.end());
  record.incomplete = false;
  Write(path, record);
}

}  // namespace testkit
