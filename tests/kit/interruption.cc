#include "interruption.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "exit_cleanup.h"

namespace testkit {

void StopRequest::Attach(std::function<void(int)> on_stop) {
  std::lock_guard lock(mutex_);
  on_stop_ = std::move(on_stop);
  if (signal_ != 0) on_stop_(signal_);
}

void StopRequest::Detach() {
  std::lock_guard lock(mutex_);
  on_stop_ = nullptr;
}

bool StopRequest::Request(int signal) {
  std::lock_guard lock(mutex_);
  if (signal_ != 0) return false;
  signal_ = signal;
  if (on_stop_) on_stop_(signal);
  return true;
}

int StopRequest::signal() const {
  return signal_.load();
}

namespace {

constexpr std::chrono::seconds kSameStop{1};

}  // namespace

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                     SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
    sigaddset(&set, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

sigset_t JobSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) sigaddset(&set, signal);
  return set;
}

namespace {

sigset_t Watched() {
  sigset_t set = StopSignals();
  const sigset_t job = JobSignals();
  sigorset(&set, &set, &job);
  return set;
}

// Stops the process as `signal`'s default action does, so the shell reports it as
// such; returns once the process continues. Blocked on every other thread, the
// signal can only reach this one.
void StopAsDefault(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  pthread_kill(pthread_self(), signal);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

SignalWatch::SignalWatch(StopRequest& request, JobControl* job) : request_(request), job_(job) {
  const sigset_t watched = Watched();
  pthread_sigmask(SIG_BLOCK, &watched, &previous_mask_);
  try {
    thread_ = std::thread([this] { Watch(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    throw;
  }
}

SignalWatch::~SignalWatch() {
  // The run is over: the watcher takes this signal as the word to stop.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void SignalWatch::Watch() {
  const sigset_t watched = Watched();
  for (;;) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&watched, &info);
    if (signal < 0) continue;  // EINTR
    if (stopping_) return;
    // A SIGCONT that follows a stop of this thread's making was answered when the
    // process continued; one after a SIGSTOP from elsewhere has nothing to resume.
    if (signal == SIGCONT) continue;
    if (signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
      if (job_ != nullptr) job_->Pause();
      StopAsDefault(signal);
      if (job_ != nullptr) job_->Resume();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!first_) first_ = now;
    if (now - *first_ < kSameStop) {
      request_.Request(signal);
      continue;
    }
    // A second stop means the user will not wait for the cases to unwind; what
    // they would have removed goes now.
    exit_cleanup::RunNow();
    std::_Exit(128 + signal);
  }
}

}  // namespace testkit
