#include "child_registry.h"

#include <signal.h>

namespace testkit {
namespace {
thread_local ChildRegistry* current_registry = nullptr;
}  // namespace

ChildRegistry::Scope::Scope(ChildRegistry& registry) : previous_(current_registry) {
  current_registry = &registry;
}

ChildRegistry::Scope::~Scope() {
  current_registry = previous_;
}

ChildRegistry* ChildRegistry::Current() {
  return current_registry;
}

void ChildRegistry::Add(pid_t pid) {
  std::lock_guard lock(mutex_);
  // A case that has run out of time may still be starting children; they go at once.
  if (killed_) {
    ::kill(pid, SIGKILL);
  }
  pids_.insert(pid);
}

void ChildRegistry::Remove(pid_t pid) {
  std::lock_guard lock(mutex_);
  pids_.erase(pid);
}

void ChildRegistry::KillAll() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
}

}  // namespace testkit
