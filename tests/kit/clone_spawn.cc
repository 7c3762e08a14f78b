#include "clone_spawn.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "run_error.h"

namespace testkit {
namespace {

// The kernel's struct sigaction, all zero: SIG_DFL with no flags and no mask.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  std::uint64_t mask = 0;
};

// Runs in the child, a copy of a process that may have had other threads in any
// state: no allocation, no lock, no library call that a sanitizer intercepts.
// Reports a failed step's errno on `error_fd` and exits 127.
[[noreturn]] __attribute__((no_sanitize_address, no_sanitize_thread)) void BecomeProgram(
    const CloneRequest& request, int error_fd) {
  // Each step returns -1 on failure; dup3 returns the new descriptor.
  bool failed = request.own_group && ::syscall(SYS_setpgid, 0, 0) < 0;
  for (int target = 0; target < 3 && !failed; ++target) {
    const int from = request.stdio[target];
    if (from < 0) continue;
    // dup3 refuses equal descriptors; one already in place only needs to survive exec.
    failed = (from == target ? ::syscall(SYS_fcntl, from, F_SETFD, 0)
                             : ::syscall(SYS_dup3, from, target, 0)) < 0;
  }
  const KernelSigaction defaults;
  const std::uint64_t empty = 0;
  if (!failed) {
    failed = ::syscall(SYS_rt_sigaction, SIGPIPE, &defaults, nullptr, sizeof defaults.mask) < 0 ||
             ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty) < 0;
  }
  if (!failed) {
    if (request.path == nullptr) ::syscall(SYS_exit, 0);
    ::syscall(SYS_execve, request.path, request.argv, request.envp);
  }
  const int err = errno;
  ::syscall(SYS_write, error_fd, &err, sizeof err);
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

// All signals blocked while the child is made, so no handler runs in the copy
// before it has reset its mask; restored on every way out.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

Cloned CloneIntoCgroup(const CloneRequest& request) {
  const std::string what =
      std::string("cannot start ") + (request.path != nullptr ? request.path : "a probe");
  Pipe error = MakePipe();
  int pidfd = -1;
  clone_args args;
  std::memset(&args, 0, sizeof args);
  args.flags = CLONE_INTO_CGROUP | CLONE_VFORK | CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(request.cgroup_fd);
  long pid;
  {
    SignalsBlocked blocked;
    pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) BecomeProgram(request, error.write.get());
  }
  if (pid < 0) throw ErrnoError(what, errno);
  Cloned cloned{static_cast<pid_t>(pid), Fd(pidfd)};
  // The child has executed the program or ended by now (CLONE_VFORK); its copy of
  // the write end is gone either way.
  error.write.Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(cloned.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw ErrnoError(what, child_errno);
  }
  return cloned;
}

}  // namespace testkit
