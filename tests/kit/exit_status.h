#pragma once
// How a process ended, in the words every layer reports it in. Plain data, below
// the process layer, so the transcript, the reports and the pool can name an end
// without taking in how processes start. No errors.

#include <string>

namespace testkit {

class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus FromWaitStatus(int wait_status);
  static ExitStatus Exited(int code);
  static ExitStatus Signaled(int signal);

  // The exit code, or -1 when the child was ended by a signal.
  int code() const { return signal_ ? -1 : code_; }
  // The signal that ended the child, or 0.
  int signal() const { return signal_; }
  bool success() const { return signal_ == 0 && code_ == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string Describe() const;

 private:
  int code_ = -1;
  int signal_ = 0;
};

// "SIGKILL" for 9, "SIGRTMIN+2" for a real-time signal, or "unknown signal".
std::string SignalName(int signal);

}  // namespace testkit
