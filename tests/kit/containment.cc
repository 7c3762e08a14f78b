/*
 * Finds stray processes by walking one snapshot of the process table down from this process,
 * passing over what the process layer started. The same walk serves the search for a case's
 * orphans, narrowed to those carrying one of its directories, and the final sweep, which takes
 * every stray. Orphans whose parents have ended show up in it because SetUpContainment has made
 * this process their subreaper.
 */
#include "containment.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "cgroup.h"
#include "proc_table.h"
#include "started_children.h"
#include "text.h"

namespace testkit {
namespace {

// The live descendants of this process that the process layer did not start. The
// orphans among its children that have ended are reaped.
std::vector<pid_t> StrayDescendants() {
  const pid_t self = ::getpid();
  std::vector<pid_t> strays;
  std::vector<pid_t> ended;
  {
    // No child is then between its start and its recording.
    std::unique_lock scanning = StartedChildren::Scanning();
    std::multimap<pid_t, const ProcEntry*> children;
    std::vector<ProcEntry> table = ReadProcTable();
    for (const ProcEntry& entry : table) children.emplace(entry.ppid, &entry);
    std::vector<pid_t> parents = {self};
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      auto [begin, end] = children.equal_range(parent);
      for (auto it = begin; it != end; ++it) {
        const ProcEntry& entry = *it->second;
        // Queued before the checks below, so the walk also goes through recorded children to
        // whatever they started.
        parents.push_back(entry.pid);
        if (StartedChildren::Contains(entry.pid)) continue;
        if (LiveProcess(entry)) {
          strays.push_back(entry.pid);
        } else if (parent == self && (entry.state == 'Z' || entry.state == 'X')) {
          // Only a direct child can be waited for; a zombie deeper down is its own parent's to
          // reap.
          ended.push_back(entry.pid);
        }
      }
    }
  }
  for (pid_t pid : ended) ::waitpid(pid, nullptr, WNOHANG);
  return strays;
}

}  // namespace

Containment SetUpContainment(std::ostream& err) {
  Containment containment;
  containment.subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  // Saved at once, since the cgroup search may overwrite errno before the note is written; used
  // only if prctl failed.
  const int subreaper_errno = errno;
  std::string why_not;
  containment.cgroup_parent = UsableCgroupParent(why_not);
  if (containment.cgroup_parent) return containment;
  err << "note: " << EscapeForTerminal(why_not) << "; each case's processes are held by their process groups";
  if (containment.subreaper) {
    err << " and by this process as their subreaper";
  } else {
    err << " alone (cannot become a subreaper: " << std::strerror(subreaper_errno) << ")";
  }
  err << '\n';
  return containment;
}

namespace {

std::vector<pid_t> OrphansCarrying(const std::vector<std::string>& dirs) {
  std::vector<pid_t> owned;
  for (pid_t pid : StrayDescendants()) {
    for (const std::string& dir : dirs) {
      if (CarriesDirectory(pid, dir)) {
        owned.push_back(pid);
        // One match is enough: a process carrying two of the directories is listed once.
        break;
      }
    }
  }
  return owned;
}

}  // namespace

std::vector<std::string> KillOrphansCarrying(const std::vector<std::string>& dirs) {
  return NameAndKill(OrphansCarrying(dirs));
}

void SignalOrphansCarrying(const std::vector<std::string>& dirs, int signal) {
  for (pid_t pid : OrphansCarrying(dirs)) ::kill(pid, signal);
}

std::vector<std::string> KillUnattributed() {
  return NameAndKill(StrayDescendants());
}

}  // namespace testkit
