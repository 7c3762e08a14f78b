/*
 * Keeps one process-wide set of pids under its own mutex, beside a reader-writer lock that many
 * starts can share but a scan holds alone.
 */
#include "started_children.h"

#include <set>

namespace testkit {
namespace {

std::shared_mutex scan_mutex;
std::mutex set_mutex;
std::set<pid_t>& Started() {
  static std::set<pid_t> started;
  return started;
}

}  // namespace

std::shared_lock<std::shared_mutex> StartedChildren::Starting() {
  return std::shared_lock(scan_mutex);
}

std::unique_lock<std::shared_mutex> StartedChildren::Scanning() {
  return std::unique_lock(scan_mutex);
}

void StartedChildren::Add(pid_t pid) {
  // Threads holding Starting() run side by side, so that lock cannot protect the insert.
  std::lock_guard lock(set_mutex);
  Started().insert(pid);
}

void StartedChildren::Remove(pid_t pid) {
  std::lock_guard lock(set_mutex);
  Started().erase(pid);
}

bool StartedChildren::Contains(pid_t pid) {
  std::lock_guard lock(set_mutex);
  return Started().count(pid) != 0;
}

}  // namespace testkit
