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
#include "proc_table.h"

namespace testkit {
namespace {

thread_local ChildRegistry* current_registry = nullptr;

// The live processes of group `group`.
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const ProcEntry& entry : ReadProcTable()) {
    if (entry.pgrp == group && LiveProcess(entry)) members.push_back(entry.pid);
  }
  return members;
}


}  // namespace

ChildRegistry::Scope::Scope(ChildRegistry& registry) : previous_(current_registry) {
  current_registry = &registry;
}

ChildRegistry::Scope::~Scope() {
  current_registry = previous_;
}

ChildRegistry::ChildRegistry(std::chrono::milliseconds leak_timeout,
                             const std::optional<std::filesystem::path>& cgroup_parent)
    : leak_timeout_(leak_timeout), wake_(MakePipe()) {
  if (cgroup_parent) cgroup_ = CaseCgroup::Create(*cgroup_parent);
}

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
  if (cgroup_) cgroup_->Kill();
  for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
}

int ChildRegistry::CgroupFd() const {
  std::lock_guard lock(mutex_);
  return cgroup_ ? cgroup_->fd() : -1;
}

void ChildRegistry::AddLeak(std::string leak) {
  std::lock_guard lock(mutex_);
  leaks_.push_back(std::move(leak));
}

bool ChildRegistry::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

std::vector<std::string> ChildRegistry::KillLeftovers() {
  std::set<pid_t> groups;
  std::vector<std::string> leaked;
  {
    std::lock_guard lock(mutex_);
    groups = groups_;
    leaked = std::exchange(leaks_, {});
  }
  std::optional<CaseCgroup> cgroup;
  {
    std::lock_guard lock(mutex_);
    cgroup = std::move(cgroup_);
    cgroup_.reset();
  }
  if (cgroup) {
    // A member caught on its way out (setsid's parent, just after its fork) has
    // a child born meanwhile: look again until no new member shows up.
    std::vector<pid_t> all;
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<pid_t> fresh;
      for (pid_t pid : cgroup->Members()) {
        if (std::find(all.begin(), all.end(), pid) == all.end()) fresh.push_back(pid);
      }
      if (fresh.empty()) break;
      std::vector<std::string> left = NameProcesses(fresh);
      leaked.insert(leaked.end(), left.begin(), left.end());
      all.insert(all.end(), fresh.begin(), fresh.end());
      ::usleep(2000);
    }
    cgroup->Kill();
    KillAndAwait(all);
    return leaked;  // whatever was born meanwhile goes with the cgroup
  }
  for (pid_t group : groups) {
    // Most groups are empty by now; only a group that still answers is searched.
    if (::kill(-group, 0) != 0) continue;
    std::vector<pid_t> members = LiveMembers(group);
    if (members.empty()) continue;
    std::vector<std::string> left = NameProcesses(members);
    // Whatever the group starts meanwhile goes with it.
    ::kill(-group, SIGKILL);
    KillAndAwait(members);
    leaked.insert(leaked.end(), left.begin(), left.end());
  }
  return leaked;
}

std::string ChildRegistry::Transcript() const {
  std::lock_guard lock(mutex_);
  if (killed_) return transcript_.Format(killed_at_);
  return transcript_.Format();
}

}  // namespace testkit
