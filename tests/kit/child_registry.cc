#include "child_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

int SendByPidfd(const Fd& pidfd, int signal) {
  if (!pidfd.valid()) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0));
}

// How long a stopped case's children may take to die of the kill before the
// transcript leaves them as still running.
constexpr std::chrono::milliseconds kDeathWait{250};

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

size_t ChildRegistry::Add(pid_t pid, int pidfd, const Command& command,
                          std::optional<size_t> stdin_bytes) {
  std::lock_guard lock(mutex_);
  Recorded recorded;
  // Without a copy (out of descriptors) the child is reached by its group alone.
  if (pidfd >= 0) recorded.pidfd.Reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
  // A case that has been stopped may still be starting children; they go at once.
  // One started while the case is paused waits with it (a frozen cgroup holds it
  // already).
  cut_short_ = cut_short_ || killed_;
  if (killed_ || (paused_ && !cgroup_)) {
    const int signal = killed_ ? SIGKILL : SIGSTOP;
    ::kill(-pid, signal);
    SendByPidfd(recorded.pidfd, signal);
  }
  groups_.insert(pid);
  exit_cleanup::AddGroup(pid);
  recorded.run = transcript_.Start(command, stdin_bytes);
  pids_.emplace(pid, std::move(recorded));
  return pids_.at(pid).run;
}

void ChildRegistry::Remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (pids_.erase(pid) != 0) exit_cleanup::RemoveGroup(pid);
}

void ChildRegistry::SignalAll(int signal) {
  std::vector<pid_t> below;
  if (!cgroup_) {
    std::vector<pid_t> roots;
    for (const auto& entry : pids_) roots.push_back(entry.first);
    // Listed before the children are signalled, while they are still theirs.
    below = DescendantsOf(roots);
  }
  for (const auto& [pid, recorded] : pids_) {
    ::kill(-pid, signal);
    SendByPidfd(recorded.pidfd, signal);
  }
  for (pid_t pid : below) ::kill(pid, signal);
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
  cut_short_ = cut_short_ || !pids_.empty();
  if (cgroup_) cgroup_->Kill();
  SignalAll(SIGKILL);
  // Those whose end shows within a moment were ended by this kill.
  std::vector<pollfd> polled;
  std::vector<size_t> runs;
  for (const auto& [pid, recorded] : pids_) {
    if (recorded.pidfd.valid()) {
      polled.push_back(pollfd{recorded.pidfd.get(), POLLIN, 0});
      runs.push_back(recorded.run);
    } else if (std::optional<ProcEntry> entry = ReadProcEntry(pid); !entry || !LiveProcess(*entry)) {
      transcript_.MarkKilled(recorded.run, killed_at_);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeathWait;
  size_t ended = 0;
  while (ended < polled.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      transcript_.MarkKilled(runs[i], killed_at_);
      polled[i].fd = -1;  // poll(2) passes over it from now on
      ++ended;
    }
  }
}

void ChildRegistry::Pause(bool paused) {
  std::lock_guard lock(mutex_);
  if (paused_ == paused || killed_) return;
  paused_ = paused;
  const auto now = std::chrono::steady_clock::now();
  if (paused) {
    paused_at_ = now;
  } else {
    paused_before_ += now - paused_at_;
  }
  if (cgroup_ && cgroup_->Freeze(paused)) return;
  SignalAll(paused ? SIGSTOP : SIGCONT);
}

std::chrono::steady_clock::duration ChildRegistry::PausedSoFar() const {
  std::lock_guard lock(mutex_);
  return paused_before_ + (paused_ ? std::chrono::steady_clock::now() - paused_at_
                                   : std::chrono::steady_clock::duration{});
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

bool ChildRegistry::cut_a_run_short() const {
  std::lock_guard lock(mutex_);
  return cut_short_;
}

std::vector<std::string> ChildRegistry::KillLeftovers(std::vector<std::string>* unremoved) {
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
    // Whatever was born meanwhile goes with the cgroup.
    std::optional<std::string> stays = cgroup->Remove();
    if (stays && unremoved != nullptr) unremoved->push_back(std::move(*stays));
    return leaked;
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
  return transcript_.Format();
}

}  // namespace testkit
