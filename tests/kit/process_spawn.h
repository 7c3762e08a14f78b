#pragma once
// The process layer's system calls: starting a program with posix_spawn and reaping
// it in a way that keeps the child registry free of reaped pids. Used by
// child_process.cc; not part of the suite's interface.
// Errors: RunError.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "fd.h"

namespace testkit {

class ChildRegistry;

// Descriptors the child gets as its standard streams; -1 leaves the stream inherited.
struct StdioFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The caller's environment with `changes` applied in order, as "NAME=value" entries.
std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

struct Spawned {
  pid_t pid = -1;
  size_t run = 0;  // its number in the registry's transcript
  Fd pidfd;        // readable once the child has ended; with a registry only
};

// Starts `command` without a shell. With a registry, the child leads a process
// group of its own, is born into the registry's cgroup when it has one, and is
// recorded there, `stdin_bytes` (nullopt: inherited) with it. A program that
// cannot be executed is a RunError, never a child exiting 127.
Spawned SpawnProcess(const Command& command, const StdioFds& stdio, ChildRegistry* registry,
                     std::optional<size_t> stdin_bytes);

// Blocks until `pid` has ended, takes it out of `registry`, then reaps it.
ExitStatus ReapProcess(pid_t pid, ChildRegistry* registry);

// As ReapProcess, but returns nullopt at once while the child runs.
std::optional<ExitStatus> TryReapProcess(pid_t pid, ChildRegistry* registry);

}  // namespace testkit
