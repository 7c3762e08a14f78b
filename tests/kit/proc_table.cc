#include "proc_table.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "fd.h"
#include "started_children.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kPfExiting = 0x4;  // the kernel's PF_EXITING task flag

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::optional<pid_t> PidOf(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::strtol(std::string(name).c_str(), nullptr, 10));
}

// True when SIGKILL is pending for the process, from the masks of its status: it
// is as good as gone.
bool KillPending(pid_t pid) {
  const std::string status = ReadFileOrEmpty(ProcDir(pid) + "/status");
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    if (mask & (1ULL << (SIGKILL - 1))) return true;
  }
  return false;
}

// `path` is `dir` or lies inside it; a removed folder reads as "<path> (deleted)".
bool Within(std::string_view path, std::string_view dir) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (dir.empty() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

bool EnvironCarries(pid_t pid, std::string_view dir) {
  const std::string environ = ReadFileOrEmpty(ProcDir(pid) + "/environ");
  std::string_view rest = environ;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    for (std::string_view name : {"HOME=", "QVT_HOME="}) {
      if (entry.starts_with(name) && Within(entry.substr(name.size()), dir)) return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<ProcEntry> ReadProcEntry(pid_t pid) {
  // "pid (comm) state ppid pgrp session tty tpgid flags ...", where comm may hold
  // spaces and parentheses.
  const std::string stat = ReadFileOrEmpty(ProcDir(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  ProcEntry entry;
  entry.pid = pid;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld %*d %*d %*d %u", &entry.state, &ppid,
                  &pgrp, &entry.flags) != 4) {
    return std::nullopt;
  }
  entry.ppid = static_cast<pid_t>(ppid);
  entry.pgrp = static_cast<pid_t>(pgrp);
  return entry;
}

std::vector<ProcEntry> ReadProcTable() {
  std::vector<ProcEntry> table;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    std::optional<pid_t> pid = PidOf(dir.path().filename().string());
    if (!pid) continue;
    if (std::optional<ProcEntry> entry = ReadProcEntry(*pid)) table.push_back(*entry);
  }
  return table;
}

bool LiveProcess(const ProcEntry& entry) {
  if (entry.state == 'Z' || entry.state == 'X' || (entry.flags & kPfExiting) != 0) return false;
  return !KillPending(entry.pid);
}

std::string CommandLine(pid_t pid) {
  std::string cmdline = ReadFileOrEmpty(ProcDir(pid) + "/cmdline");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline;
}

std::string NameProcess(pid_t pid) {
  return CommandLine(pid) + " (pid " + std::to_string(pid) + ")";
}

bool CarriesDirectory(pid_t pid, std::string_view dir) {
  const fs::path proc = ProcDir(pid);
  if (EnvironCarries(pid, dir) || Within(LinkTarget(proc / "cwd"), dir)) return true;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    if (Within(LinkTarget(fd.path()), dir)) return true;
  }
  return false;
}

std::vector<pid_t> PipeHolders(ino_t inode) {
  const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
  const pid_t self = ::getpid();
  std::vector<pid_t> holders;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    std::optional<pid_t> pid = PidOf(dir.path().filename().string());
    if (!pid || *pid == self) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(dir.path() / "fd", fd_ec)) {
      if (LinkTarget(fd.path()) == wanted) {
        holders.push_back(*pid);
        break;
      }
    }
  }
  return holders;
}

std::vector<pid_t> DescendantsOf(const std::vector<pid_t>& roots) {
  if (roots.empty()) return {};
  const std::vector<ProcEntry> table = ReadProcTable();
  std::vector<pid_t> found;
  std::vector<pid_t> parents = roots;
  for (size_t next = 0; next < parents.size(); ++next) {
    for (const ProcEntry& entry : table) {
      if (entry.ppid != parents[next]) continue;
      // A pid met twice would be a table read across a reuse: take it once.
      if (std::find(parents.begin(), parents.end(), entry.pid) != parents.end()) continue;
      parents.push_back(entry.pid);
      if (LiveProcess(entry)) found.push_back(entry.pid);
    }
  }
  return found;
}

std::vector<std::string> NameProcesses(const std::vector<pid_t>& pids, std::string_view why) {
  std::vector<std::string> named;
  for (pid_t pid : pids) {
    // No command line: it ended since it was listed (a zombie has none), so it
    // is no leak, and one it forked on the way out is listed on its own. A live
    // one that blanked its arguments goes by its kernel name.
    std::string command = CommandLine(pid);
    if (command.empty()) {
      std::optional<ProcEntry> entry = ReadProcEntry(pid);
      if (!entry || !LiveProcess(*entry)) continue;
      // One in the middle of an exec has its new name before its new arguments.
      for (int i = 0; i < 5 && command.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        command = CommandLine(pid);
      }
    }
    if (command.empty()) {
      command = "[" + ReadFileOrEmpty(ProcDir(pid) + "/comm") + "]";
      command.erase(std::remove(command.begin(), command.end(), '\n'), command.end());
    }
    named.push_back(command + " (pid " + std::to_string(pid) + ")" + std::string(why));
  }
  return named;
}

void KillAndAwait(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) AwaitGoneAndReap(pid);
}

std::vector<std::string> NameAndKill(const std::vector<pid_t>& pids, std::string_view why) {
  std::vector<std::string> named = NameProcesses(pids, why);
  KillAndAwait(pids);
  return named;
}

void AwaitGoneAndReap(pid_t pid) {
  const pid_t self = ::getpid();
  for (int i = 0; i < 500; ++i) {
    std::optional<ProcEntry> entry = ReadProcEntry(pid);
    if (!entry) return;
    if (entry->state == 'Z' || entry->state == 'X') {
      if (entry->ppid == self) {
        // A child that a handle waits for is the handle's to reap.
        if (StartedChildren::Contains(pid)) return;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      } else {
        // A zombie of a living parent is that parent's to reap; one whose parent is
        // dying comes to this process, a subreaper, in a moment.
        std::optional<ProcEntry> parent = ReadProcEntry(entry->ppid);
        if (parent && LiveProcess(*parent)) return;
      }
    }
    ::usleep(i < 20 ? 1000 : 10 * 1000);
  }
}

}  // namespace testkit
