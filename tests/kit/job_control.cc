#include "job_control.h"

#include <algorithm>

namespace testkit {

void JobControl::Attach(const void* owner, Hook pause, Hook resume) {
  std::lock_guard lock(mutex_);
  if (paused_) pause();
  hooks_.push_back({owner, std::move(pause), std::move(resume)});
}

void JobControl::Detach(const void* owner) {
  std::lock_guard lock(mutex_);
  // A pair leaves as it came: resumed.
  // A partition, not remove_if: the leaving pairs must keep their hooks to run them.
  auto gone = std::stable_partition(hooks_.begin(), hooks_.end(),
                                    [owner](const Hooks& h) { return h.owner != owner; });
  if (paused_) {
    for (auto it = gone; it != hooks_.end(); ++it) it->resume();
  }
  hooks_.erase(gone, hooks_.end());
}

void JobControl::Pause() {
  std::lock_guard lock(mutex_);
  if (paused_) return;
  paused_ = true;
  for (Hooks& h : hooks_) h.pause();
}

void JobControl::Resume() {
  std::lock_guard lock(mutex_);
  if (!paused_) return;
  paused_ = false;
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) it->resume();
}

}  // namespace testkit
