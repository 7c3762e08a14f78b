/*
 * Turns one call of a case function into an optional failure message, then clears up after it.
 * InvokeCase() maps whatever is thrown to text, TakeDownAttempt() kills what still runs and
 * retries the folders, and WithLeftovers() folds what they found into the verdict, so a case whose
 * checks passed can still fail. KillOrphansOfCase() serves a stop during the call instead, and so
 * takes the lock on the folder record.
 */
#include "case_attempt.h"

#include <signal.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "check.h"
#include "resource_limits.h"

namespace testkit {
namespace {

// Without a cgroup, the processes a case orphaned are found by the sandbox
// folders they carry; a cgroup finds them itself.
bool FindsOrphansByFolder(const Containment* containment) {
  return containment != nullptr && !containment->cgroup_parent && containment->subreaper;
}

std::string LeakMessage(const std::vector<std::string>& leaked) {
  std::string text = "leaked " + std::to_string(leaked.size()) +
                     (leaked.size() == 1 ? " process: " : " processes: ");
  for (size_t i = 0; i < leaked.size(); ++i) text += (i > 0 ? ", " : "") + leaked[i];
  return text;
}

}  // namespace

// The handlers go from derived to base: filesystem_error is a system_error, which is a
// std::exception, and an earlier base handler would take them all.
std::optional<std::string> InvokeCase(void (*function)()) {
  try {
    function();
    return std::nullopt;
  } catch (const Failure& f) {
    return f.message();
  } catch (const std::filesystem::filesystem_error& e) {
    return e.what();
  } catch (const std::system_error& e) {
    // What std::thread throws when the system refuses one.
    if (e.code() == std::errc::resource_unavailable_try_again) return ThreadStartError(e);
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Processes go before folders, since one still running could hold a folder busy or write into it
// again.
AttemptLeftovers TakeDownAttempt(ChildRegistry& registry, const TempDirRecord& dirs,
                                 const Containment* containment) {
  AttemptLeftovers left;
  left.leaked = registry.KillLeftovers(&left.unremoved);
  if (FindsOrphansByFolder(containment)) {
    std::vector<std::string> homes;
    for (const auto& dir : dirs.created) homes.push_back(dir.string());
    std::vector<std::string> orphans = KillOrphansCarrying(homes);
    left.leaked.insert(left.leaked.end(), orphans.begin(), orphans.end());
  }
  for (const auto& [path, first_error] : dirs.unremoved) {
    std::error_code error = first_error;
    // Ten tries with nine 20 ms sleeps between them, so a folder that stays costs about 180 ms of
    // waiting. A folder already gone counts as removed, because remove_all() reports no error for
    // a missing path.
    for (int attempt = 0; attempt < 10 && error; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      error.clear();
      std::filesystem::remove_all(path, error);
    }
    if (!error) continue;
    left.unremoved.push_back("cannot remove " + path.string() + ": " + error.message());
    left.folders.push_back(path);
  }
  return left;
}

// With nothing left behind, `failure` comes back unchanged, and nullopt still means a pass.
std::optional<std::string> WithLeftovers(std::optional<std::string> failure,
                                         const AttemptLeftovers& left) {
  if (!left.leaked.empty()) failure = (failure ? *failure + "\n" : "") + LeakMessage(left.leaked);
  for (const std::string& why : left.unremoved) failure = (failure ? *failure + "\n" : "") + why;
  return failure;
}

void KillOrphansOfCase(const Containment* containment, TempDirRecord& dirs) {
  if (!FindsOrphansByFolder(containment)) return;
  std::vector<std::string> homes;
  {
    std::lock_guard lock(dirs.mutex);
    for (const auto& dir : dirs.created) homes.push_back(dir.string());
  }
  SignalOrphansCarrying(homes, SIGKILL);
}

}  // namespace testkit
