#include "rerun_record.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace testkit {
namespace {
constexpr std::string_view kHeader = "# cases that failed or did not run in the last run";
}  // namespace

std::filesystem::path RerunRecordPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  exe += ".last-run";
  return exe;
}

std::optional<std::set<std::string>> ReadRerunRecord(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (path.empty() || !in || !std::getline(in, line) || line != kHeader) return std::nullopt;
  std::set<std::string> names;
  while (std::getline(in, line)) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

void WriteRerunRecord(const std::filesystem::path& path, const std::vector<CaseResult>& results,
                      bool flaky_fails) {
  if (path.empty()) return;
  std::filesystem::path temp = path;
  temp += "." + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << kHeader << '\n';
    for (const CaseResult& r : results) {
      if (!Passed(r, flaky_fails)) out << r.name << '\n';
    }
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return;
    }
  }
  // Several runs of one build may end at once; each leaves a whole record.
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace testkit
