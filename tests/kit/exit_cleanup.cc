/*
 * Keeps one process-wide record of process groups to kill and paths to delete, and acts on it in
 * RunNow. The add and remove functions change the record under a single mutex. RunNow polls for
 * the same mutex and returns with nothing done if it is still held at the deadline; otherwise it
 * leaves the entries in the record.
 */
#include "exit_cleanup.h"

#include <signal.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testkit::exit_cleanup {
namespace {

struct Recorded {
  std::mutex mutex;
  // A multiset, so an entry added twice stays until it is removed twice: the removers erase one
  // copy by iterator.
  std::multiset<pid_t> groups;
  std::multiset<std::string> paths;
};

Recorded& State() {
  static Recorded state;
  return state;
}

}  // namespace

void AddGroup(pid_t group) {
  std::lock_guard lock(State().mutex);
  State().groups.insert(group);
}

void RemoveGroup(pid_t group) {
  std::lock_guard lock(State().mutex);
  if (auto it = State().groups.find(group); it != State().groups.end()) State().groups.erase(it);
}

void AddPath(const std::string& path) {
  std::lock_guard lock(State().mutex);
  State().paths.insert(path);
}

void RemovePath(const std::string& path) {
  std::lock_guard lock(State().mutex);
  if (auto it = State().paths.find(path); it != State().paths.end()) State().paths.erase(it);
}

void RunNow(std::chrono::milliseconds patience) {
  // A plain mutex polled, not a timed one: the signal thread must not wait long
  // for a case that is recording something.
  std::unique_lock lock(State().mutex, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A negative pid makes kill() signal the whole process group.
  for (pid_t group : State().groups) ::kill(-group, SIGKILL);
  // Copied so that the deletions, which may be slow, run without the lock.
  const std::vector<std::string> paths(State().paths.begin(), State().paths.end());
  lock.unlock();
  for (const std::string& path : paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace testkit::exit_cleanup
