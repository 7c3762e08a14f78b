// Tools that lean on the fixtures the suite makes: the host settings naming this
// very program, the live ids file, every perch's inbox. With the fixtures as the
// suite writes them each is the sound tool; rows prove that the suite keeps
// writing them.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "faults.h"
#include "real_tool.h"

namespace avik_fault {
namespace {

namespace fs = std::filesystem;
using testkit::ExitStatus;
using testkit::RunResult;

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The settings must name this program as AVIK and, followed by " live", as LIVE;
// the live ids file must exist.
RunResult ReadsHostSettings(const Invocation& inv) {
  const fs::path claude = HomeDir() / ".claude";
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  const std::string settings = FileText(claude / "settings.json");
  const bool named = settings.find("\"AVIK\":\"" + self + "\"") != std::string::npos &&
                     settings.find("\"LIVE\":\"" + self + " live\"") != std::string::npos;
  if (!named || !fs::exists(claude / "LIVE_AGENT_IDS.json", ec)) {
    return {ExitStatus::Exited(1), "",
            "avik: the host settings in " + claude.string() + " do not name this program\n"};
  }
  return RunReal(inv.args);
}

// A perch without its inbox counts as broken: no line of either stream names it.
RunResult PerchNeedsInbox(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  std::error_code ec;
  for (const fs::directory_entry& perch : fs::directory_iterator(PerchRoot(), ec)) {
    if (fs::is_directory(perch.path() / "inbox", ec)) continue;
    const std::string id = perch.path().filename().string();
    for (std::string* stream : {&r.out, &r.err}) {
      std::istringstream lines(*stream);
      std::string kept;
      for (std::string line; std::getline(lines, line);) {
        if (line != id && line.find(":" + id) == std::string::npos) kept += line + "\n";
      }
      *stream = kept;
    }
  }
  return r;
}

constexpr Fault kFaults[] = {
    {"reads_host_settings", [](const Invocation&) { return true; }, ReadsHostSettings},
    {"perch_needs_inbox",
     [](const Invocation& i) { return i.Command() == "list" || i.Command() == "session-resume"; },
     PerchNeedsInbox},
};

}  // namespace

std::span<const Fault> FixtureFaults() {
  return kFaults;
}

}  // namespace avik_fault
