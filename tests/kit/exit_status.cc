/*
 * Turns a wait status into an exit code or a signal and words it; a nonzero signal_ decides which
 * of the two applies.
 */
#include "exit_status.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

namespace testkit {

ExitStatus ExitStatus::FromWaitStatus(int wait_status) {
  // On Linux a raw status of 9 becomes Signaled(9), and 768 (3 * 256) becomes Exited(3).
  if (WIFSIGNALED(wait_status)) return Signaled(WTERMSIG(wait_status));
  return Exited(WEXITSTATUS(wait_status));
}

ExitStatus ExitStatus::Exited(int code) {
  ExitStatus status;
  status.code_ = code;
  return status;
}

ExitStatus ExitStatus::Signaled(int signal) {
  ExitStatus status;
  status.signal_ = signal;
  return status;
}

std::string SignalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
#if defined(__GLIBC__)
  // The abbreviation comes without its prefix ("KILL"); an unknown number gives null and falls
  // through.
  if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
#endif
  return "unknown signal";
}

std::string ExitStatus::Describe() const {
  if (signal_ != 0) {
    return "signal: " + std::to_string(signal_) + " (" + SignalName(signal_) + ")";
  }
  return "exit status: " + std::to_string(code_);
}

}  // namespace testkit
