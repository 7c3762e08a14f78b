#pragma once
// Test fixture: a process that takes a lock on a file and then stops itself
// (SIGSTOP), as a command frozen by Ctrl-Z or a cgroup freezer would while it held
// the lock. Killed and reaped when the fixture goes. Only *_test.cc files include
// this.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace avik {

class FrozenHolder {
 public:
  enum class Hold {
    kExclusive,  // flock LOCK_EX
    kLease,      // a write lease: every open by another process fails or waits
  };

  FrozenHolder(const std::string& path, Hold hold) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the test process may have threads.
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGIO, &ignore, nullptr);  // a lease's break is told by SIGIO
      int fd = ::open(path.c_str(), hold == Hold::kLease ? O_RDWR : O_RDONLY);
      bool held = fd >= 0 && (hold == Hold::kLease ? ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0
                                                   : ::flock(fd, LOCK_EX) == 0);
      char status = held ? 'y' : 'n';
      (void)!::write(pipe_fds[1], &status, 1);
      ::raise(SIGSTOP);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char status = 'n';
    if (pid_ > 0 && ::read(pipe_fds[0], &status, 1) == 1 && status == 'y') {
      int wstatus = 0;
      held_ = ::waitpid(pid_, &wstatus, WUNTRACED) == pid_ && WIFSTOPPED(wstatus);
    }
    ::close(pipe_fds[0]);
  }
  ~FrozenHolder() { Release(); }
  FrozenHolder(const FrozenHolder&) = delete;
  FrozenHolder& operator=(const FrozenHolder&) = delete;

  // Whether the lock was taken and the holder is stopped.
  bool held() const { return held_; }
  // Kills the holder, which lets go of its lock.
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace avik
