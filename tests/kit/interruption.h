#pragma once
// Ctrl-C, SIGTERM and every other signal whose default action would end the
// process, during a run. One thread takes them with sigwait, never a case's
// thread, and takes no lock that output or a case may hold: the first asks the
// run to stop, and the runner then kills the running cases'
// processes, lets the cases unwind, and reports. Signals within a second of the
// first are the same stop (`timeout` and a terminal send one to the runner and
// one to its process group). A later one ends the process at once with status
// 128 + its number, after killing the recorded process groups and removing the
// recorded sandbox homes and temporary files (exit_cleanup.h).
// Left out: SIGKILL, which cannot be caught; SIGPIPE, ignored so that a closed
// reader never ends the run; and the signals of a fault in the runner itself
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), which blocking
// would not hold and would only keep from a debugger's or sanitizer's handler.
// The same thread takes the job-control signals: SIGTSTP, SIGTTIN and SIGTTOU
// pause the run (job_control.h) and then stop the process as their default
// action would; once it continues, the run resumes.
// Errors: SignalWatch's constructor throws std::system_error when its thread
// cannot start.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <mutex>
#include <thread>

#include "job_control.h"

namespace testkit {

// The signals that stop a run: those whose default action ends the process, but
// for the ones left out above.
sigset_t StopSignals();

// SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT.
sigset_t JobSignals();

// A request to stop the run, made by a signal (or by a test). Thread-safe.
class StopRequest {
 public:
  // `on_stop` is called with the signal's number at the first Request(), or at
  // once when one came earlier. It runs under the request's lock.
  void Attach(std::function<void(int)> on_stop);
  void Detach();
  // Returns false when a stop was requested already.
  bool Request(int signal);
  // The signal of the first request, or 0. Takes no lock, so it may be asked
  // under any lock, also one that `on_stop` takes.
  int signal() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(int)> on_stop_;
  std::atomic<int> signal_{0};
};

// While it lives, the stop and job-control signals are blocked on the thread that
// made it and on every thread started later, and are taken by a thread of its own.
// Make it before any other thread starts. `job` (may be null) is paused before
// the process stops for job control and resumed once it continues.
class SignalWatch {
 public:
  explicit SignalWatch(StopRequest& request, JobControl* job = nullptr);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Watch();

  StopRequest& request_;
  JobControl* job_;
  sigset_t previous_mask_;
  std::atomic<bool> stopping_{false};
  // When the first signal came; later ones within a second are the same stop.
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::thread thread_;
};

}  // namespace testkit
