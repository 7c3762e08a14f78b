#pragma once
// The children this process has started and not yet reaped, so that a scan for
// orphans (which reaps what it kills) never takes a child whose exit status a
// Child handle is waiting for. A start holds Starting() from before the child
// exists until it is recorded; a scan holds Scanning(), so it sees no child that
// is started but not yet recorded, nor one still between fork and exec.
// Thread-safe. No errors.

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

namespace testkit {

class StartedChildren {
 public:
  static std::shared_lock<std::shared_mutex> Starting();
  static std::unique_lock<std::shared_mutex> Scanning();
  static void Add(pid_t pid);
  // After the child is reaped.
  static void Remove(pid_t pid);
  static bool Contains(pid_t pid);
};

}  // namespace testkit
