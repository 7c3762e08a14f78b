#pragma once
// How the runner holds every process that a case's tools start, whatever they do
// to escape: each case's own cgroup where cgroup v2 can be written (nothing born
// in it can leave), otherwise the tools' process groups plus this process as a
// child subreaper, so that an orphan comes to this process instead of init and can
// be found, told apart by what it still carries of its case, and ended.
// Errors: none thrown; what cannot be read or killed is passed over.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testkit {

struct Containment {
  // Where each case gets a cgroup of its own; nullopt: groups and the subreaper.
  std::optional<std::filesystem::path> cgroup_parent;
  bool subreaper = false;
};

// Makes this process a child subreaper and looks for a cgroup it may create
// cgroups under. Where there is none, says once on `err` which containment is
// used instead. Call it before any thread starts.
Containment SetUpContainment(std::ostream& err);

// The descendants of this process that the process layer did not start, that are
// alive and carry one of `dirs` (see CarriesDirectory), killed and reaped; each
// named as "<command line> (pid <pid>)". Orphans that have ended are reaped on the
// way.
std::vector<std::string> KillOrphansCarrying(const std::vector<std::string>& dirs);

// KillOrphansCarrying() without the names and the wait: SIGKILL to each such
// orphan, for a case being stopped while the lock of its run is held.
void SignalOrphansCarrying(const std::vector<std::string>& dirs, int signal);

// Every live descendant of this process that the process layer did not start,
// killed and reaped: at the end of a run, what no case owned.
std::vector<std::string> KillUnattributed();

}  // namespace testkit
