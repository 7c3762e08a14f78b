#pragma once
// Records the children that a case starts, so the runner can stop the case, find
// what it left behind, and show what its runs did. The process layer adds every
// child it starts on a thread that has a registry installed (each such child
// leads a process group of its own, inside the case's cgroup when there is one)
// and removes it before reaping it, so a recorded pid always names a child that
// has not been reaped and cannot have been reused. A child is reached by its
// pidfd as well as its group, since a tool may move itself to another group (the
// runner's own, say). A registry must outlive every child started under its scope.
// Thread-safe. Errors: the constructor throws RunError when it cannot make its
// wake-up pipe.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cgroup.h"
#include "fd.h"
#include "transcript.h"

namespace testkit {

class ChildRegistry {
 public:
  // Installs `registry` for the calling thread while the scope lives.
  class Scope {
   public:
    explicit Scope(ChildRegistry& registry);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ChildRegistry* previous_;
  };

  // `cgroup_parent`: where the case's cgroup goes; without one (or when it cannot
  // be made) the case's processes are held by their groups alone.
  explicit ChildRegistry(std::chrono::milliseconds leak_timeout = kDefaultLeakTimeout,
                         const std::optional<std::filesystem::path>& cgroup_parent = {});

  static constexpr std::chrono::milliseconds kDefaultLeakTimeout{100};

  // The registry installed on the calling thread, or nullptr.
  static ChildRegistry* Current();

  // Records a started child, the leader of its own process group; returns the
  // number of its run in the transcript. `pidfd` (-1: none) is copied.
  size_t Add(pid_t pid, int pidfd, const Command& command, std::optional<size_t> stdin_bytes);
  void Remove(pid_t pid);
  // Completes the transcript entry of run `run`.
  void Settle(size_t run, const ExitStatus& status, const RunResult* streams);
  // Sends SIGKILL to every child still recorded, by its pidfd and its group, to
  // what those children started (the cgroup, or without one their descendants),
  // and to every child added later, and makes WakeFd() readable for good. Waits a
  // moment for the children to end, so the transcript calls killed only those
  // the kill ended.
  void KillAll();
  // Stops (or continues) every process of the case: the cgroup frozen, or without
  // one SIGSTOP (SIGCONT) to every child by its pidfd and group and to their
  // descendants. A child added while stopped is stopped at once.
  void Pause(bool paused);
  // How long the case has been paused in all, a pause under way included: the
  // case's own clocks (the leak timeout) skip that time.
  std::chrono::steady_clock::duration PausedSoFar() const;
  // Readable once KillAll() has run: blocking waits poll it too, so a stopped case
  // is released even when a process outside its groups holds its pipes.
  int WakeFd() const { return wake_.read.get(); }
  bool killed() const;
  // Whether KillAll() cut a run short: a child of the case was still there when it
  // came, or one started after it. A case that swallows the error of such a run
  // still did not get to finish on its own.
  bool cut_a_run_short() const;
  // The case's cgroup, for the process layer to start children in; -1 without one.
  int CgroupFd() const;
  // How long a run's streams may stay open after its child has ended before
  // whatever holds them is a leak.
  std::chrono::milliseconds leak_timeout() const { return leak_timeout_; }
  // Records a leak found while the case runs, e.g. a process holding a run's pipes.
  void AddLeak(std::string leak);
  // The leaks recorded so far, then every process still alive in the case's cgroup,
  // or without one in a group this registry has recorded, killed; each as
  // "<command line> (pid <pid>)". The cgroup is removed: call it once the case's
  // children have all been reaped; a cgroup that stays is named in `unremoved`.
  std::vector<std::string> KillLeftovers(std::vector<std::string>* unremoved = nullptr);
  std::string Transcript() const;

 private:
  struct Recorded {
    Fd pidfd;
    size_t run = 0;
  };
  // Under mutex_: SIGKILL (SIGSTOP, SIGCONT) to every recorded child and, without
  // a cgroup, to their descendants.
  void SignalAll(int signal);

  mutable std::mutex mutex_;
  std::map<pid_t, Recorded> pids_;
  std::set<pid_t> groups_;
  bool killed_ = false;
  bool cut_short_ = false;
  bool paused_ = false;
  std::chrono::steady_clock::time_point paused_at_;
  std::chrono::steady_clock::duration paused_before_{};  // pauses that have ended
  std::vector<std::string> leaks_;
  const std::chrono::milliseconds leak_timeout_;
  std::optional<CaseCgroup> cgroup_;
  std::chrono::steady_clock::time_point killed_at_;
  Pipe wake_;
  testkit::Transcript transcript_;
};

}  // namespace testkit
