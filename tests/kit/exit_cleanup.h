#pragma once
// What must not outlive the process even when it ends at once, on a second
// signal: the process groups of running children and the sandbox directories and
// temporary files of the moment. The process and file layers record them here as
// they make and release them; RunNow() is for the signal thread's last moments.
// Thread-safe. No errors: what cannot be killed or removed is skipped.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testkit::exit_cleanup {

// A child that leads its own group and has not been reaped, so its group id
// cannot have been reused.
void AddGroup(pid_t group);
void RemoveGroup(pid_t group);

// A directory or file to remove, with its contents.
void AddPath(const std::string& path);
void RemovePath(const std::string& path);

// Kills every recorded group and removes every recorded path. Waits at most
// `patience` for a thread that is recording something; what it cannot see then
// is left.
void RunNow(std::chrono::milliseconds patience = std::chrono::milliseconds(200));

}  // namespace testkit::exit_cleanup
