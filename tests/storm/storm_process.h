#pragma once
// The storm's child processes: started with posix_spawn in a process group of
// their own, with whatever descriptors the storm gives them as 0, 1 and 2 (a
// descriptor of -1 is closed in the child), and waited for within a bound.
// Errors: std::runtime_error when a process cannot be started.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace storm {

struct Proc {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  int status = 0;  // wait status once reaped
  bool reaped = false;

  bool Exited0() const;
  std::string Describe() const;  // "exit 1", "signal 9"
};

// Starts `argv` with the environment `env` (NAME=value strings).
Proc Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
           int out, int err);
// Reaps the process if it has ended; true when it is reaped.
bool TryReap(Proc& proc);
// Waits up to `bound`; false when the process is still running then, or at once
// when the storm is interrupted.
bool WaitFor(Proc& proc, std::chrono::milliseconds bound);
// SIGKILLs the process's group (so whatever it started goes too) and reaps it.
void KillGroup(Proc& proc);

// Processes whose environment holds `marker` (the storm's sandbox path): the
// leftovers of a round, whoever their parent is.
std::vector<pid_t> ProcessesCarrying(const std::string& marker);
std::string CommandName(pid_t pid);

// Ignores SIGPIPE; SIGINT, SIGTERM and SIGHUP only set Interrupted(), so a round
// unwinds (killing its processes, removing its sandbox) before the storm ends.
void InstallSignalHandlers();
bool Interrupted();
int InterruptSignal();

}  // namespace storm
