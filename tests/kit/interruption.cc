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
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

SignalWatch::SignalWatch(StopRequest& request) : request_(request) {
  const sigset_t watched = StopSignals();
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
  const sigset_t watched = StopSignals();
  for (;;) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&watched, &info);
    if (signal < 0) continue;  // EINTR
    if (stopping_) return;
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
