#include "case_pool.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "case_output.h"
#include "check.h"
#include "child_registry.h"
#include "duration.h"
#include "exit_status.h"
#include "resource_limits.h"
#include "temp_dir.h"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// How long a timed-out attempt that has a retry left may take to unwind once its
// processes are killed (its blocking reads are released within a second); one that
// takes longer fails the case as timed out, without its retries.
constexpr std::chrono::seconds kUnwindAfterTimeOut{2};

struct Slot {
  const CaseRecord* record = nullptr;
  enum class State { kWaiting, kRunning, kDone } state = State::kWaiting;
  Clock::time_point started;
  int notices = 0;
  bool interrupted = false;  // under the pool's mutex
  // The running attempt ran out of time and has a retry left: its processes are
  // killed, and it fails as timed out once it has unwound. Under the pool's mutex.
  bool attempt_timed_out = false;
  // One per attempt, made when it starts, so a run holds descriptors for the cases
  // running only; swapped under the pool's mutex, which the supervisor holds when
  // it touches the registry.
  std::unique_ptr<ChildRegistry> registry;
  std::vector<Attempt> earlier;  // failed attempts before this one; under the pool's mutex
  TempDirRecord* dirs = nullptr;  // the attempt's folders while it runs; under the pool's mutex
  std::mutex output_mutex;  // the case's thread appends, the pool reads on a time-out
  std::string output;
  CaseResult result;
};

// Runs the case function; the failure message, or nullopt when it passed.
std::optional<std::string> Invoke(void (*function)()) {
  try {
    function();
    return std::nullopt;
  } catch (const Failure& f) {
    return f.message();
  } catch (const std::filesystem::filesystem_error& e) {
    return e.what();
  } catch (const std::system_error& e) {
    // What std::thread throws when the system refuses one.
    if (e.code() == std::errc::resource_unavailable_try_again) return ThreadStartError(e);
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

constexpr const char* kFailFast = "not run: an earlier case failed (--fail-fast)";

// "leaked 1 process: sleep 30 (pid 123)", in the wording of Rust's test runner.
std::string LeakMessage(const std::vector<std::string>& leaked) {
  std::string text = "leaked " + std::to_string(leaked.size()) +
                     (leaked.size() == 1 ? " process: " : " processes: ");
  for (size_t i = 0; i < leaked.size(); ++i) text += (i > 0 ? ", " : "") + leaked[i];
  return text;
}

class CasePool {
 public:
  CasePool(std::span<const CaseRecord> cases, std::span<const size_t> selected,
           const PoolOptions& options, Reporter& reporter)
      : options_(options), reporter_(reporter), slots_(selected.size()) {
    for (size_t k = 0; k < selected.size(); ++k) slots_[k].record = &cases[selected[k]];
  }

  std::vector<CaseResult> Run() {
    size_t workers = std::min<size_t>(options_.threads, slots_.size());
    if (options_.stop != nullptr) options_.stop->Attach([this](int signal) { Interrupt(signal); });
    if (options_.job_control != nullptr) {
      options_.job_control->Attach(this, [this] { Pause(); }, [this] { Resume(); });
    }
    {
      std::unique_lock lock(mutex_);
      for (size_t i = 0; i < workers; ++i) {
        try {
          StartWorker();
        } catch (const std::system_error& e) {
          Note(ThreadStartError(e) + (threads_.empty() ? "; running the cases one at a time "
                                                         "on the main thread, without --timeout"
                                                       : "; running " +
                                                             std::to_string(threads_.size()) +
                                                             " at a time"));
          break;
        }
      }
      if (threads_.empty()) {
        lock.unlock();
        Work();
        lock.lock();
      }
      Supervise(lock);
    }
    // Threads of timed-out cases are joined too: they may touch the pool until they return.
    for (std::thread& t : threads_) t.join();
    if (options_.stop != nullptr) options_.stop->Detach();
    if (options_.job_control != nullptr) options_.job_control->Detach(this);
    std::vector<CaseResult> results;
    for (Slot& slot : slots_) results.push_back(std::move(slot.result));
    return results;
  }

 private:
  void Note(const std::string& text) {
    if (options_.notes != nullptr) options_.notes->Write(OutputWriter::Stream::kErr, "note: " + text + '\n');
  }

  // Under mutex_.
  void StartWorker() {
    threads_.emplace_back([this] { Work(); });
  }

  void Work() {
    for (;;) {
      Slot* slot;
      {
        std::lock_guard lock(mutex_);
        if (next_ == slots_.size()) return;
        slot = &slots_[next_++];
        slot->state = Slot::State::kRunning;
        slot->started = StartNow();
        reporter_.Started(slot->record->name);
        changed_.notify_all();  // the supervisor now has a clock to watch
      }
      CaseResult result = RunOne(*slot);
      std::lock_guard lock(mutex_);
      // Timed out meanwhile: reported already, and another worker took this one's place.
      if (slot->state == Slot::State::kDone) return;
      if (slot->interrupted && !result.passed) {
        result.interrupted = true;
        result.message = "interrupted by " + SignalName(interrupt_signal_) + "\n" + result.message;
      }
      Finish(*slot, std::move(result));
      const CaseResult& done = slot->result;
      if (options_.fail_fast && !done.passed && !done.ignored && !done.interrupted) {
        LeaveTheRest(kFailFast, false);
      }
    }
  }

  CaseResult RunOne(Slot& slot) {
    CaseResult result = RunAttempt(slot);
    for (unsigned retry = 0; retry < options_.retries && !result.passed && !result.ignored;
         ++retry) {
      {
        std::lock_guard lock(mutex_);
        // A stopped run, or a case already reported as timed out, is not retried.
        if (slot.interrupted || slot.state == Slot::State::kDone) break;
        slot.earlier.push_back(Attempt{std::move(result.message), std::move(result.output),
                                       std::move(result.transcript), result.duration});
        // The supervisor may have marked the attempt that just ended once more.
        slot.attempt_timed_out = false;
        slot.started = StartNow();
      }
      result = RunAttempt(slot);
      result.flaky = result.passed;
    }
    std::lock_guard lock(mutex_);
    KeepEarlierAttempts(slot, result);
    return result;
  }

  // Under mutex_: the slot's failed attempts go into `result`, whose duration
  // becomes that of every attempt.
  void KeepEarlierAttempts(Slot& slot, CaseResult& result) {
    for (const Attempt& a : slot.earlier) result.duration += a.duration;
    result.earlier = std::move(slot.earlier);
    slot.earlier.clear();
  }

  CaseResult RunAttempt(Slot& slot) {
    CaseResult result;
    result.name = slot.record->name;
    if (slot.record->ignored && !options_.run_ignored) {
      result.ignored = true;
      result.message = slot.record->ignore_reason;
      return result;
    }
    SinkStreamBuf buffer([this, &slot](std::string_view text) {
      if (options_.nocapture) {
        std::lock_guard lock(mutex_);
        reporter_.Write(text);
      } else {
        std::lock_guard lock(slot.output_mutex);
        slot.output.append(text);
      }
    });
    std::ostream stream(&buffer);
    std::optional<std::string> failure;
    if (!NewRegistry(slot, failure)) {
      result.message = *failure;
      return result;
    }
    ChildRegistry& registry = *slot.registry;
    TempDirRecord dirs;
    {
      CaseOutputScope output_scope(stream);
      ChildRegistry::Scope registry_scope(registry);
      TempDir::Watch dirs_watch(dirs);
      WatchedDirs watched(*this, slot, dirs);
      failure = Invoke(slot.record->function);
    }
    // A process the case left running fails it, whatever its checks said.
    std::vector<std::string> unremoved;
    std::vector<std::string> leaked = registry.KillLeftovers(&unremoved);
    const Containment* containment = options_.containment;
    if (containment != nullptr && !containment->cgroup_parent && containment->subreaper) {
      std::vector<std::string> homes;
      for (const auto& dir : dirs.created) homes.push_back(dir.string());
      std::vector<std::string> orphans = KillOrphansCarrying(homes);
      leaked.insert(leaked.end(), orphans.begin(), orphans.end());
    }
    if (!leaked.empty()) failure = (failure ? *failure + "\n" : "") + LeakMessage(leaked);
    for (std::string& folder : RemoveAgain(dirs)) unremoved.push_back(std::move(folder));
    for (const std::string& why : unremoved) failure = (failure ? *failure + "\n" : "") + why;
    {
      std::lock_guard lock(mutex_);
      result.timed_out = std::exchange(slot.attempt_timed_out, false);
    }
    // Whatever the killed attempt made of it, it ran out of time.
    if (result.timed_out) failure = TimedOutMessage() + (failure ? "\n" + *failure : "");
    result.leaked = !leaked.empty();
    {
      std::lock_guard lock(mutex_);  // a pause moves the start
      result.duration = Clock::now() - slot.started;
    }
    result.passed = !failure;
    result.message = failure.value_or("");
    if (failure || options_.keep_transcripts) result.transcript = registry.Transcript();
    ReleaseRegistry(slot);
    std::lock_guard lock(slot.output_mutex);
    result.output = std::exchange(slot.output, {});
    return result;
  }

  // Lets a stop find the orphans that carry the attempt's folders while it runs.
  class WatchedDirs {
   public:
    WatchedDirs(CasePool& pool, Slot& slot, TempDirRecord& dirs) : pool_(pool), slot_(slot) {
      std::lock_guard lock(pool_.mutex_);
      slot_.dirs = &dirs;
    }
    ~WatchedDirs() {
      std::lock_guard lock(pool_.mutex_);
      slot_.dirs = nullptr;
    }
    WatchedDirs(const WatchedDirs&) = delete;
    WatchedDirs& operator=(const WatchedDirs&) = delete;

   private:
    CasePool& pool_;
    Slot& slot_;
  };

  // Under mutex_: the case is being stopped: its processes are killed, and, where
  // no cgroup holds them, so are the orphans that carry its folders, which no
  // group reaches.
  void KillCase(Slot& slot) {
    if (slot.registry) slot.registry->KillAll();
    const Containment* containment = options_.containment;
    if (containment == nullptr || containment->cgroup_parent || !containment->subreaper ||
        slot.dirs == nullptr) {
      return;
    }
    std::vector<std::string> homes;
    {
      std::lock_guard lock(slot.dirs->mutex);
      for (const auto& dir : slot.dirs->created) homes.push_back(dir.string());
    }
    SignalOrphansCarrying(homes, SIGKILL);
  }

  // From job control: the running cases' processes stop and their clocks with them.
  void Pause() {
    std::lock_guard lock(mutex_);
    paused_at_ = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.state == Slot::State::kRunning && slot.registry) slot.registry->Pause(true);
    }
  }

  // Under mutex_: the start of an attempt's clock. One that starts while paused
  // starts when the run resumes, since Resume() moves it by the whole pause.
  Clock::time_point StartNow() const { return paused_at_.value_or(Clock::now()); }

  // The clocks of the running cases skip the time the run was paused.
  void Resume() {
    {
      std::lock_guard lock(mutex_);
      if (!paused_at_) return;
      const Clock::duration paused = Clock::now() - *paused_at_;
      paused_at_.reset();
      for (Slot& slot : slots_) {
        if (slot.state != Slot::State::kRunning) continue;
        slot.started += paused;
        if (slot.registry) slot.registry->Pause(false);
      }
    }
    changed_.notify_all();
  }

  // A case that has ended keeps no descriptor.
  void ReleaseRegistry(Slot& slot) {
    std::unique_ptr<ChildRegistry> done;
    std::lock_guard lock(mutex_);
    done.swap(slot.registry);
  }

  // The attempt's registry, in place of the last one; false, with the reason, when
  // it cannot be made.
  bool NewRegistry(Slot& slot, std::optional<std::string>& failure) {
    std::unique_ptr<ChildRegistry> fresh;
    try {
      std::optional<std::filesystem::path> cgroup_parent;
      if (options_.containment != nullptr) cgroup_parent = options_.containment->cgroup_parent;
      fresh = std::make_unique<ChildRegistry>(options_.leak_timeout, cgroup_parent);
    } catch (const std::exception& e) {
      failure = e.what();
      return false;
    }
    std::lock_guard lock(mutex_);
    // Stopped before it began: what it starts goes at once.
    if (slot.interrupted) fresh->KillAll();
    if (paused_at_) fresh->Pause(true);
    fresh.swap(slot.registry);
    return true;
  }

  // The case's sandbox folders that could not be removed, tried again now that the
  // case has closed its descriptors and its processes are gone; others' cases may
  // still free some. Returns why each that stays could not be removed.
  std::vector<std::string> RemoveAgain(const TempDirRecord& dirs) {
    std::vector<std::string> reasons;
    for (const auto& [path, first_error] : dirs.unremoved) {
      std::error_code error = first_error;
      for (int attempt = 0; attempt < 10 && error; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        error.clear();
        std::filesystem::remove_all(path, error);
      }
      if (!error) continue;
      reasons.push_back("cannot remove " + path.string() + ": " + error.message());
      std::lock_guard lock(mutex_);
      if (options_.unremoved != nullptr) options_.unremoved->push_back(path);
    }
    return reasons;
  }

  // Under mutex_.
  void Finish(Slot& slot, CaseResult result) {
    slot.result = std::move(result);
    slot.state = Slot::State::kDone;
    ++done_;
    reporter_.Finished(slot.result);
    changed_.notify_all();
  }

  std::string TimedOutMessage() const {
    return "timed out after " + FormatLimit(*options_.timeout) + " s";
  }

  // Under mutex_: an attempt ran out of time. With a retry left, its processes are
  // killed and its thread, once the attempt unwinds, retries it; otherwise, or
  // when it does not unwind in time, the case fails now (TimeOut).
  void AttemptTimedOut(Slot& slot, Clock::time_point now) {
    const bool retry_left = slot.earlier.size() < options_.retries && !slot.interrupted;
    if (!slot.attempt_timed_out && retry_left) {
      slot.attempt_timed_out = true;
      KillCase(slot);
    } else if (!slot.attempt_timed_out || now >= UnwindDeadline(slot)) {
      TimeOut(slot);
    }
  }

  Clock::time_point UnwindDeadline(const Slot& slot) const {
    return slot.started + *options_.timeout + kUnwindAfterTimeOut;
  }

  // Under mutex_: fails a case that ran out of time, kills its children, and lets a
  // new worker take the place of the one still inside the case.
  void TimeOut(Slot& slot) {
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

  // From the stop request: no case starts any more, the cases not yet started are
  // reported as not run, and the running ones are stopped and left to unwind.
  void Interrupt(int signal) {
    std::lock_guard lock(mutex_);
    interrupt_signal_ = signal;
    for (Slot& slot : slots_) {
      if (slot.state != Slot::State::kRunning) continue;
      slot.interrupted = true;
      KillCase(slot);
    }
    LeaveTheRest("not run: interrupted by " + SignalName(signal), true);
  }

  // Under mutex_: the cases not yet started are reported as not run, with `why`.
  void LeaveTheRest(const std::string& why, bool interrupted) {
    while (next_ < slots_.size()) {
      Slot& left = slots_[next_++];
      CaseResult not_run;
      not_run.name = left.record->name;
      not_run.interrupted = interrupted;
      not_run.started = false;
      not_run.message = why;
      Finish(left, std::move(not_run));
    }
  }

  // Under mutex_ (held by `lock`): waits for the cases to finish, watching the clock.
  void Supervise(std::unique_lock<std::mutex>& lock) {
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

  Clock::time_point NextNotice(const Slot& slot) const {
    return slot.started + options_.notice_interval * (slot.notices + 1);
  }

  const PoolOptions& options_;
  Reporter& reporter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  size_t next_ = 0;
  size_t done_ = 0;
  int interrupt_signal_ = 0;
  std::optional<Clock::time_point> paused_at_;  // while job control holds the run
  std::vector<std::thread> threads_;
};

}  // namespace

std::vector<CaseResult> RunCasePool(std::span<const CaseRecord> cases,
                                    std::span<const size_t> selected, const PoolOptions& options,
                                    Reporter& reporter) {
  if (selected.empty()) return {};
  return CasePool(cases, selected, options, reporter).Run();
}

}  // namespace testkit
