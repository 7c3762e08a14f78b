#include "child_registry.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "exit_cleanup.h"
#include "fd.h"

namespace testkit {
namespace {

thread_local ChildRegistry* current_registry = nullptr;

struct Member {
  pid_t pid;
  std::string command_line;
};

constexpr unsigned kPfExiting = 0x4;  // the kernel's PF_EXITING task flag

// True when SIGKILL is pending for the process, from the masks of
// /proc/<pid>/status: it is as good as gone.
bool KillPending(const std::filesystem::path& proc) {
  const std::string status = ReadFileOrEmpty(proc / "status");
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    if (mask & (1ULL << (SIGKILL - 1))) return true;
  }
  return false;
}

// The live processes of group `group`, from /proc/<pid>/stat: "pid (comm) state
// ppid pgrp session tty tpgid flags ...", where comm may hold spaces and
// parentheses. Zombies, and processes already dying from a kill, are not counted.
std::vector<Member> LiveMembers(pid_t group) {
  std::vector<Member> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = ReadFileOrEmpty(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    unsigned flags = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld %*d %*d %*d %u", &state, &ppid, &pgrp,
                    &flags) != 4) {
      continue;
    }
    if (pgrp != group || state == 'Z' || state == 'X' || (flags & kPfExiting) != 0) continue;
    if (KillPending(entry.path())) continue;
    std::string cmdline = ReadFileOrEmpty(entry.path() / "cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    members.push_back({static_cast<pid_t>(std::stol(name)), std::move(cmdline)});
  }
  return members;
}

// A SIGKILL lands when the target next runs, so a killed process may linger for a
// moment on a loaded machine. Waits, for a bounded time, until it is a zombie or
// gone, so "killed" in a report means the process no longer runs.
void AwaitGone(pid_t pid) {
  const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 200; ++i) {
    const std::string text = ReadFileOrEmpty(stat);
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return;
    const char state = text[close + 2];
    if (state == 'Z' || state == 'X') return;
    ::usleep(10 * 1000);
  }
}

}  // namespace

ChildRegistry::Scope::Scope(ChildRegistry& registry) : previous_(current_registry) {
  current_registry = &registry;
}

ChildRegistry::Scope::~Scope() {
  current_registry = previous_;
}

ChildRegistry::ChildRegistry() : wake_(MakePipe()) {}

ChildRegistry* ChildRegistry::Current() {
  return current_registry;
}

size_t ChildRegistry::Add(pid_t pid, const Command& command, std::optional<size_t> stdin_bytes) {
  std::lock_guard lock(mutex_);
  // A case that has been stopped may still be starting children; they go at once.
  if (killed_) ::kill(-pid, SIGKILL);
  pids_.insert(pid);
  groups_.insert(pid);
  exit_cleanup::AddGroup(pid);
  return transcript_.Start(command, stdin_bytes);
}

void ChildRegistry::Remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (pids_.erase(pid) != 0) exit_cleanup::RemoveGroup(pid);
}

void ChildRegistry::Settle(size_t run, const ExitStatus& status, const RunResult* streams) {
  std::lock_guard lock(mutex_);
  // A child killed here ended then, however late it was reaped.
  const bool killed_here = killed_ && status.signal() == SIGKILL;
  transcript_.Settle(run, status, streams,
                     killed_here ? killed_at_ : std::chrono::steady_clock::now());
}

void ChildRegistry::KillAll() {
  std::lock_guard lock(mutex_);
  if (!killed_) {
    WriteAll(wake_.write, "x");
    killed_at_ = std::chrono::steady_clock::now();
  }
  killed_ = true;
  for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
}

bool ChildRegistry::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

std::vector<std::string> ChildRegistry::KillLeftovers() {
  std::set<pid_t> groups;
  {
    std::lock_guard lock(mutex_);
    groups = groups_;
  }
  std::vector<std::string> leaked;
  for (pid_t group : groups) {
    // Most groups are empty by now; only a group that still answers is searched.
    if (::kill(-group, 0) != 0) continue;
    std::vector<Member> members = LiveMembers(group);
    if (members.empty()) continue;
    // Whatever the group starts meanwhile goes with it.
    ::kill(-group, SIGKILL);
    for (const Member& m : members) {
      ::kill(m.pid, SIGKILL);
      leaked.push_back(m.command_line + " (pid " + std::to_string(m.pid) + ")");
    }
    for (const Member& m : members) AwaitGone(m.pid);
  }
  return leaked;
}

std::string ChildRegistry::Transcript() const {
  std::lock_guard lock(mutex_);
  if (killed_) return transcript_.Format(killed_at_);
  return transcript_.Format();
}

}  // namespace testkit
