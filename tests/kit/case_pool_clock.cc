/*
 * Keeps the time of the running cases: still-running notices, time-outs and pauses. Supervise()
 * sleeps until the earliest deadline of a running slot, then acts on those that are due, with
 * mutex_ held except while it waits. Deadlines are not stored but computed from slot.started, so
 * Resume() moves them all by shifting that one value. A time-out either kills the attempt and
 * leaves the retry to its worker, or finishes the slot here and starts a replacement worker.
 */
#include <algorithm>
#include <system_error>

#include "case_pool_impl.h"
#include "duration.h"
#include "resource_limits.h"

namespace testkit {
namespace case_pool {

void CasePool::Pause() {
  std::lock_guard lock(mutex_);
  paused_at_ = Clock::now();
  for (Slot& slot : slots_) {
    if (slot.state == Slot::State::kRunning && slot.registry) slot.registry->Pause(true);
  }
}

// An attempt that begins during a pause is dated to the pause's start, because Resume() adds the
// whole pause. Paused at 10 s and resumed at 15 s, it starts at 10 + 5 = 15 s, even if it was set
// up at 12 s.
Clock::time_point CasePool::StartNow() const { return paused_at_.value_or(Clock::now()); }

void CasePool::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (!paused_at_) return;
    const Clock::duration paused = Clock::now() - *paused_at_;
    paused_at_.reset();
    for (Slot& slot : slots_) {
      if (slot.state != Slot::State::kRunning) continue;
      // Started at 100 s, paused at 103 s and resumed at 110 s, a case now counts from 107 s:
      // still 3 s used.
      slot.started += paused;
      if (slot.registry) slot.registry->Pause(false);
    }
  }
  changed_.notify_all();
}

std::string CasePool::TimedOutMessage() const {
  return "timed out after " + FormatLimit(*options_.timeout) + " s";
}

// With one retry, the first attempt to run out is marked and killed, and later calls do nothing
// until its unwind deadline passes. The second finds slot.earlier full and fails the case at once.
void CasePool::AttemptTimedOut(Slot& slot, Clock::time_point now) {
  const bool retry_left = slot.earlier.size() < options_.retries && !slot.interrupted;
  if (!slot.attempt_timed_out && retry_left) {
    slot.attempt_timed_out = true;
    KillCase(slot);
  } else if (!slot.attempt_timed_out || now >= UnwindDeadline(slot)) {
    TimeOut(slot);
  }
}

Clock::time_point CasePool::UnwindDeadline(const Slot& slot) const {
  return slot.started + *options_.timeout + kUnwindAfterTimeOut;
}

// Runs with mutex_ held. The case's thread may still be running, so its output is copied under the
// output lock, not moved away.
void CasePool::TimeOut(Slot& slot) {
  CaseResult result;
  result.name = slot.record->name;
  result.duration = Clock::now() - slot.started;
  result.message = TimedOutMessage();
  result.timed_out = true;
  {
    std::lock_guard lock(slot.output_mutex);
    result.output = slot.output;
  }
  KillCase(slot);
  if (slot.registry) result.transcript = slot.registry->Transcript();
  KeepEarlierAttempts(slot, result);
  Finish(slot, std::move(result));
  if (options_.fail_fast) LeaveTheRest(kFailFast, false);
  // The overdue worker leaves Work() once it finds its slot done, so a new one is needed only
  // while cases wait.
  if (next_ == slots_.size()) return;
  try {
    StartWorker();
  } catch (const std::system_error& e) {
    // Without a new worker the cases not yet taken might never run: fail them.
    while (next_ < slots_.size()) {
      Slot& left = slots_[next_++];
      CaseResult not_run;
      not_run.name = left.record->name;
      not_run.message = "not run: " + ThreadStartError(e);
      Finish(left, std::move(not_run));
    }
  }
}

void CasePool::Supervise(std::unique_lock<std::mutex>& lock) {
  while (done_ < slots_.size()) {
    // Paused: no clock runs until Resume() has moved them on.
    if (paused_at_) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point wake = Clock::time_point::max();
    for (Slot& slot : slots_) {
      if (slot.state != Slot::State::kRunning) continue;
      // An attempt that ran out of time waits for its unwinding only.
      if (!slot.attempt_timed_out) wake = std::min(wake, NextNotice(slot));
      if (options_.timeout) {
        wake = std::min(wake, slot.attempt_timed_out ? UnwindDeadline(slot)
                                                     : slot.started + *options_.timeout);
      }
    }
    // No slot is running, so there is no deadline; a worker taking or finishing a slot wakes this.
    if (wake == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake);
    }
    // A wake-up set before a pause falls due the moment the run continues, often
    // before Resume() has moved the clocks on: the stop must not count.
    if (paused_at_) continue;
    Clock::time_point now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.state != Slot::State::kRunning) continue;
      if (options_.timeout && now >= slot.started + *options_.timeout) {
        AttemptTimedOut(slot, now);
      } else if (now >= NextNotice(slot)) {
        ++slot.notices;
        reporter_.StillRunning(slot.record->name, options_.notice_interval * slot.notices,
                               slot.notices);
      }
    }
  }
}

// With an interval of 60 s, notices fall at 60 s, 120 s and so on after the start: `notices`
// counts those already given.
Clock::time_point CasePool::NextNotice(const Slot& slot) const {
  return slot.started + options_.notice_interval * (slot.notices + 1);
}

}  // namespace case_pool
}  // namespace testkit
