#pragma once
// The pool behind RunCasePool(), shared by its two halves: case_pool.cc runs the
// cases (workers, attempts, retries, stops) and case_pool_clock.cc watches their
// clocks (time-outs, still-running notices, pauses). Not for other layers.
// Thread-safety: what is marked "under mutex_" is touched with the pool's mutex
// held; the supervisor holds it whenever it looks. Errors: as RunCasePool's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "case_pool.h"
#include "child_registry.h"
#include "temp_dir.h"

namespace testkit {
namespace case_pool {

using Clock = std::chrono::steady_clock;

// How long a timed-out attempt that has a retry left may take to unwind once its
// processes are killed (its blocking reads are released within a second); one that
// takes longer fails the case as timed out, without its retries.
inline constexpr std::chrono::seconds kUnwindAfterTimeOut{2};

inline constexpr const char* kFailFast = "not run: an earlier case failed (--fail-fast)";
inline constexpr const char* kCutShort = "the stop killed a tool run of the case before it finished";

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

class CasePool {
 public:
  CasePool(std::span<const CaseRecord> cases, std::span<const size_t> selected,
           const PoolOptions& options, Reporter& reporter);

  std::vector<CaseResult> Run();

 private:
  // Lets a stop find the orphans that carry the attempt's folders while it runs.
  class WatchedDirs {
   public:
    WatchedDirs(CasePool& pool, Slot& slot, TempDirRecord& dirs);
    ~WatchedDirs();
    WatchedDirs(const WatchedDirs&) = delete;
    WatchedDirs& operator=(const WatchedDirs&) = delete;

   private:
    CasePool& pool_;
    Slot& slot_;
  };

  // Running the cases (case_pool.cc).
  void Note(const std::string& text);
  void StartWorker();  // under mutex_
  void Work();
  CaseResult RunOne(Slot& slot);
  // Under mutex_: the slot's failed attempts go into `result`, whose duration
  // becomes that of every attempt.
  void KeepEarlierAttempts(Slot& slot, CaseResult& result);
  CaseResult RunAttempt(Slot& slot);
  // Under mutex_: the case is being stopped: its processes are killed, and so are
  // the orphans that carry its folders where no cgroup holds them.
  void KillCase(Slot& slot);
  // A case that has ended keeps no descriptor.
  void ReleaseRegistry(Slot& slot);
  // The attempt's registry, in place of the last one; false, with the reason, when
  // it cannot be made.
  bool NewRegistry(Slot& slot, std::optional<std::string>& failure);
  void Finish(Slot& slot, CaseResult result);  // under mutex_
  // From the stop request: no case starts any more, the cases not yet started are
  // reported as not run, and the running ones are stopped and left to unwind.
  void Interrupt(int signal);
  // Under mutex_: the cases not yet started are reported as not run, with `why`.
  void LeaveTheRest(const std::string& why, bool interrupted);

  // Watching the clocks (case_pool_clock.cc).
  // From job control: the running cases' processes stop and their clocks with them.
  void Pause();
  // The clocks of the running cases skip the time the run was paused.
  void Resume();
  // Under mutex_: the start of an attempt's clock. One that starts while paused
  // starts when the run resumes, since Resume() moves it by the whole pause.
  Clock::time_point StartNow() const;
  std::string TimedOutMessage() const;
  // Under mutex_: an attempt ran out of time. With a retry left, its processes are
  // killed and its thread, once the attempt unwinds, retries it; otherwise, or
  // when it does not unwind in time, the case fails now (TimeOut).
  void AttemptTimedOut(Slot& slot, Clock::time_point now);
  Clock::time_point UnwindDeadline(const Slot& slot) const;
  // Under mutex_: fails a case that ran out of time, kills its children, and lets a
  // new worker take the place of the one still inside the case.
  void TimeOut(Slot& slot);
  // Under mutex_ (held by `lock`): waits for the cases to finish, watching the clock.
  void Supervise(std::unique_lock<std::mutex>& lock);
  Clock::time_point NextNotice(const Slot& slot) const;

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

}  // namespace case_pool
}  // namespace testkit
