#pragma once
// Starting a program straight into a cgroup: clone3(CLONE_INTO_CGROUP) places the
// child there as it is made, so nothing it starts can ever be outside. glibc's
// posix_spawn offers no cgroup before 2.41, hence the system call. The child is
// a copy of this process (no shared memory) that runs nothing but system calls
// until it executes the program, and the caller waits (CLONE_VFORK) until then.
// Errors: RunError.

#include <sys/types.h>

#include "fd.h"

namespace testkit {

struct CloneRequest {
  const char* path = nullptr;  // nullptr: the child exits 0 at once (a probe)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // -1 leaves the stream inherited
  bool own_group = false;       // lead a process group of its own
  int cgroup_fd = -1;
};

struct Cloned {
  pid_t pid = -1;
  Fd pidfd;
};

// The child runs with the default signal mask and SIGPIPE at its default. A
// program that cannot be executed is a RunError (its child reaped), never a child
// exiting 127.
Cloned CloneIntoCgroup(const CloneRequest& request);

}  // namespace testkit
