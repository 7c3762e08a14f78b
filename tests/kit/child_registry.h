#pragma once
// Records the children that a case starts, so the runner can kill them when the
// case runs out of time. The process layer adds every child it starts on a thread
// that has a registry installed, and removes it before reaping it, so a recorded
// pid always names a child that has not been reaped and cannot have been reused.
// A registry must outlive every child started under its scope.

#include <sys/types.h>

#include <mutex>
#include <set>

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

  // The registry installed on the calling thread, or nullptr.
  static ChildRegistry* Current();

  void Add(pid_t pid);
  void Remove(pid_t pid);
  // Sends SIGKILL to every child still recorded, and to every child added later.
  void KillAll();

 private:
  std::mutex mutex_;
  std::set<pid_t> pids_;
  bool killed_ = false;
};

}  // namespace testkit
