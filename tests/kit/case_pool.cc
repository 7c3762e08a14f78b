/*
 * Runs the selected cases on worker threads while the calling thread supervises their clocks. Each
 * worker takes the next slot, runs its attempts and hands the result to Finish(), which reports it
 * and counts it in done_; once every slot is counted, Run() joins the threads and collects the
 * results in slot order. The slots, next_, done_ and the reporter are shared under mutex_, while
 * captured output has a lock per slot. Where both are needed, mutex_ is taken first. A stop, a
 * time-out or a first failure can finish slots from outside their worker.
 */
#include "case_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "case_attempt.h"
#include "case_output.h"
#include "case_pool_impl.h"
#include "exit_status.h"
#include "resource_limits.h"
#include "text.h"

namespace testkit {
namespace case_pool {

// The slots are sized once and never moved, so workers can keep pointers to them. Each points into
// `cases`, which must outlive the pool.
CasePool::CasePool(std::span<const CaseRecord> cases, std::span<const size_t> selected,
                   const PoolOptions& options, Reporter& reporter)
    : options_(options), reporter_(reporter), slots_(selected.size()) {
  for (size_t k = 0; k < selected.size(); ++k) slots_[k].record = &cases[selected[k]];
}

std::vector<CaseResult> CasePool::Run() {
  size_t workers = std::min<size_t>(options_.threads, slots_.size());
  if (options_.stop != nullptr) options_.stop->Attach([this](int signal) { Interrupt(signal); });
  if (options_.job_control != nullptr) {
    options_.job_control->Attach(this, [this] { Pause(); }, [this] { Resume(); });
  }
  {
    // Held while the workers start, so they block at their first lock in Work() until Supervise()
    // waits and thereby releases it.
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
    // Work() locks mutex_ itself, so it must be free here. When it returns every slot is done, and
    // Supervise() has nothing to wait for.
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

void CasePool::Note(const std::string& text) {
  if (options_.notes != nullptr) options_.notes->Write(OutputWriter::Stream::kErr, Diagnostic("note", text));
}

// Called by the supervising thread alone, which is why threads_ needs no lock of its own. A
// std::thread that cannot start throws std::system_error, and threads_ stays as it was.
void CasePool::StartWorker() {
  threads_.emplace_back([this] { Work(); });
}

void CasePool::Work() {
  for (;;) {
    Slot* slot;
    {
      std::lock_guard lock(mutex_);
      // next_ only grows, and whoever advances it under the lock owns the slot it passed, so no
      // case is taken twice.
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
    // A case that still passes after the stop keeps its pass.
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

// With `retries` at 2 a case gets at most three attempts, the first two ending up in slot.earlier.
// Only a pass inside the loop is flaky; a pass at the first attempt never enters it.
CaseResult CasePool::RunOne(Slot& slot) {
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
  // TimeOut() moves slot.earlier too, from the supervising thread. If it came first, the list is
  // empty here and nothing is added twice.
  std::lock_guard lock(mutex_);
  KeepEarlierAttempts(slot, result);
  return result;
}

// The caller holds mutex_. Failed attempts of 300 ms and 200 ms before a passing one of 100 ms
// make a duration of 600 ms.
void CasePool::KeepEarlierAttempts(Slot& slot, CaseResult& result) {
  for (const Attempt& a : slot.earlier) result.duration += a.duration;
  result.earlier = std::move(slot.earlier);
  slot.earlier.clear();
}

CaseResult CasePool::RunAttempt(Slot& slot) {
  CaseResult result;
  result.name = slot.record->name;
  if (slot.record->ignored && !options_.run_ignored) {
    result.ignored = true;
    result.message = slot.record->ignore_reason;
    return result;
  }
  // Under --nocapture the text goes to the shared reporter, hence the pool's lock. Captured text
  // takes the slot's lock only, so a chatty case does not hold up the others.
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
    // The scopes end in reverse order as soon as the case returns or throws: slot.dirs is cleared
    // before the folder watch ends, and everything is unhooked before the take-down reads `dirs`.
    CaseOutputScope output_scope(stream);
    ChildRegistry::Scope registry_scope(registry);
    TempDir::Watch dirs_watch(dirs);
    WatchedDirs watched(*this, slot, dirs);
    failure = InvokeCase(slot.record->function);
  }
  // A process the case left running fails it, whatever its checks said.
  const AttemptLeftovers left = TakeDownAttempt(registry, dirs, options_.containment);
  failure = WithLeftovers(std::move(failure), left);
  {
    std::lock_guard lock(mutex_);
    if (options_.unremoved != nullptr) {
      options_.unremoved->insert(options_.unremoved->end(), left.folders.begin(),
                                 left.folders.end());
    }
    // Reading and clearing the mark in one step under the lock keeps it from carrying over to the
    // next attempt.
    result.timed_out = std::exchange(slot.attempt_timed_out, false);
    // A stop that killed one of its runs leaves it unfinished, even when the case
    // let that run's error pass (a clean-up step, say).
    if (!failure && slot.interrupted && registry.cut_a_run_short()) failure = kCutShort;
  }
  // Whatever the killed attempt made of it, it ran out of time.
  if (result.timed_out) failure = TimedOutMessage() + (failure ? "\n" + *failure : "");
  result.leaked = !left.leaked.empty();
  {
    std::lock_guard lock(mutex_);  // a pause moves the start
    result.duration = Clock::now() - slot.started;
  }
  result.passed = !failure;
  result.message = failure.value_or("");
  if (failure || options_.keep_transcripts) result.transcript = registry.Transcript();
  ReleaseRegistry(slot);
  std::lock_guard lock(slot.output_mutex);
  // Leaves the buffer empty, so a retry captures its own output only.
  result.output = std::exchange(slot.output, {});
  return result;
}

// Publishes the attempt's folder record to KillCase(). Since that runs under mutex_ as well, the
// destructor cannot withdraw the record while it is being read.
CasePool::WatchedDirs::WatchedDirs(CasePool& pool, Slot& slot, TempDirRecord& dirs)
    : pool_(pool), slot_(slot) {
  std::lock_guard lock(pool_.mutex_);
  slot_.dirs = &dirs;
}

CasePool::WatchedDirs::~WatchedDirs() {
  std::lock_guard lock(pool_.mutex_);
  slot_.dirs = nullptr;
}

// The caller holds mutex_. Between attempts both pointers are null and nothing is killed;
// NewRegistry() catches a stop that fell there.
void CasePool::KillCase(Slot& slot) {
  if (slot.registry) slot.registry->KillAll();
  if (slot.dirs != nullptr) KillOrphansOfCase(options_.containment, *slot.dirs);
}

void CasePool::ReleaseRegistry(Slot& slot) {
  // Declared before the lock so that it is destroyed after it: the registry's destructor runs with
  // mutex_ released.
  std::unique_ptr<ChildRegistry> done;
  std::lock_guard lock(mutex_);
  done.swap(slot.registry);
}

// The registry is built outside the lock and then brought up to date under it, because a stop or
// pause that came earlier could not reach it through the slot.
bool CasePool::NewRegistry(Slot& slot, std::optional<std::string>& failure) {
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

// The caller holds mutex_ and calls this once per slot: done_ reaching the slot count is what ends
// Supervise().
void CasePool::Finish(Slot& slot, CaseResult result) {
  slot.result = std::move(result);
  slot.state = Slot::State::kDone;
  ++done_;
  reporter_.Finished(slot.result);
  changed_.notify_all();
}

void CasePool::Interrupt(int signal) {
  std::lock_guard lock(mutex_);
  interrupt_signal_ = signal;
  for (Slot& slot : slots_) {
    if (slot.state != Slot::State::kRunning) continue;
    // Set before the kill and under the same lock, so the worker that sees its processes die also
    // sees the reason, and RunOne() does not retry.
    slot.interrupted = true;
    KillCase(slot);
  }
  LeaveTheRest("not run: interrupted by " + SignalName(signal), true);
}

// The caller holds mutex_. Each remaining slot is finished here, not merely skipped, so done_
// still reaches the total; with next_ at the end, the workers return at their next turn.
void CasePool::LeaveTheRest(const std::string& why, bool interrupted) {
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

}  // namespace case_pool

std::vector<CaseResult> RunCasePool(std::span<const CaseRecord> cases,
                                    std::span<const size_t> selected, const PoolOptions& options,
                                    Reporter& reporter) {
  if (selected.empty()) return {};
  return case_pool::CasePool(cases, selected, options, reporter).Run();
}

}  // namespace testkit
