#pragma once
// One attempt of a case, seen from its own thread: its function is called, and
// what it leaves is taken down once it returns: processes still alive in its
// cgroup or groups (or, without cgroups, carrying its sandbox folders), and
// folders that could not be removed. No errors: whatever the case throws, and
// whatever it leaves, becomes its failure message.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_registry.h"
#include "containment.h"
#include "temp_dir.h"

namespace testkit {

// Runs the case function; the failure message, or nullopt when it passed.
std::optional<std::string> InvokeCase(void (*function)());

struct AttemptLeftovers {
  std::vector<std::string> leaked;  // processes killed, "<command line> (pid N)"
  std::vector<std::string> unremoved;  // why each cgroup or folder that stays could not go
  std::vector<std::filesystem::path> folders;  // the sandbox folders that stay
};

// Kills what the attempt left running and removes its folders again, now that the
// case has closed its descriptors and its processes are gone (others' cases may
// still free some). `registry`'s children must all have been reaped.
AttemptLeftovers TakeDownAttempt(ChildRegistry& registry, const TempDirRecord& dirs,
                                 const Containment* containment);

// `failure` with what the attempt left appended, a line each: the leak first, in
// the wording of Rust's test runner ("leaked 1 process: sleep 30 (pid 123)"),
// then every removal that failed.
std::optional<std::string> WithLeftovers(std::optional<std::string> failure,
                                         const AttemptLeftovers& left);

// For a case being stopped while it runs: where no cgroup holds its processes, the
// orphans that carry its folders, which no group reaches, get SIGKILL.
void KillOrphansOfCase(const Containment* containment, TempDirRecord& dirs);

}  // namespace testkit
