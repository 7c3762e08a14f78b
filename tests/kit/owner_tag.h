#pragma once
// What names a run's leftovers after it (sandbox folders, cgroups), so that a later
// run can tell which are abandoned: the owner's pid and the pid namespace that pid
// means something in, as "<pid>-<ns>-". A pid from another namespace (a container
// sharing /tmp or a cgroup) names some other process here, or none, so nothing
// here can vouch that its owner is gone. No errors: what cannot be read counts as
// an owner that may still be alive.

#include <string>
#include <string_view>

namespace testkit {

// The pid namespace this process sees pids in; 0 when /proc does not say.
unsigned long long OwnPidNamespace();

// "<pid>-<ns>-" of this process; "<pid>-" alone when its namespace is unknown.
std::string OwnerTag();

// Whether `rest`, a name after its prefix, is "<pid>-<ns>-..." of this pid
// namespace (or "<pid>-..." as older runs named it) whose pid is not this process's
// and names no process. `own_namespace` is OwnPidNamespace(), asked once per sweep.
bool OwnerGone(std::string_view rest, unsigned long long own_namespace);

}  // namespace testkit
