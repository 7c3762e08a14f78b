#pragma once
// Running a program as a child process, without a shell.
//
// Run() is the blocking form: stdin gets the command's input text (or ends at once),
// stdout and stderr are captured whole while the child runs. Spawn() is the
// background form: stdin is inherited, stdout and stderr are pipes held by a Child.
// Errors: RunError, for a program that cannot be started or a wait that fails.
// SIGPIPE is ignored process-wide by the first call, so a child that stops reading
// never kills the caller.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "fd.h"

namespace testkit {

class Child;
class ChildRegistry;

// Blocking run: feeds the input (a failed write is ignored) and reads both streams
// while the child runs, then waits without limit; a stream whose reading failed
// counts as empty. The calling thread reads both streams with poll(2) and writes
// what the pipe takes at once; only input that does not fit gets a writer thread.
// A program that cannot be executed is a RunError, not a child exiting 127.
RunResult Run(const Command& command);

// Background run. `command.input` must be empty (RunError otherwise): stdin is
// inherited.
Child Spawn(const Command& command);

// Owns a running child and the read ends of its stdout and stderr. Releasing a
// handle whose child still runs kills and reaps the child, so nothing outlives
// its owner. A child started inside a case (a ChildRegistry is installed) leads a
// process group of its own, and killing it kills the group; its reads also end,
// as a RunError, once the case is stopped, and, once the child has ended, after
// the case's leak timeout: whatever still holds its streams then is killed and
// recorded as a leak of the case.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Reads stdout and stderr (what is left of them) to their ends at the same time,
  // then waits.
  RunResult Collect() &&;
  // Collect within `limit`: nullopt when the streams have not ended or the child
  // has not exited by then, in which case the child is killed and reaped.
  std::optional<RunResult> CollectFor(std::chrono::milliseconds limit) &&;
  // Hands over the read end of stdout; an invalid Fd when it was taken before.
  Fd TakeStdout();
  // Does not block: the status once the child has ended, nullopt while it runs.
  std::optional<ExitStatus> TryWait();
  // Kills the child (SIGKILL), with its group when it leads one. Does nothing once
  // it has been reaped.
  void Terminate();
  // Blocks until the child has ended.
  ExitStatus Wait();

 private:
  friend Child Spawn(const Command& command);
  friend RunResult Run(const Command& command);
  Child(pid_t pid, size_t run, Fd out, Fd err, ChildRegistry* registry)
      : pid_(pid), run_(run), out_(std::move(out)), err_(std::move(err)), registry_(registry) {}
  // Reads what is left of both streams, until their ends or `deadline` (then false).
  // Once the child has ended in a case, the streams get the registry's leak
  // timeout; processes still holding them then are killed and recorded as leaks.
  bool Drain(RunResult& result, std::optional<std::chrono::steady_clock::time_point> deadline,
             bool (*failed)[2] = nullptr);
  void KillAndReap() noexcept;
  int Kill() noexcept;
  // Wait() that also completes the child's transcript entry with `streams`.
  ExitStatus WaitWith(const RunResult* streams);
  void Settle(const RunResult* streams) noexcept;
  int WakeFd() const;

  pid_t pid_ = -1;
  size_t run_ = 0;
  std::optional<ExitStatus> status_;
  Fd out_;
  Fd err_;
  Fd pidfd_;  // readable once the child has ended; only for a child of a case
  // Where the child was recorded when it started; it must outlive the handle.
  ChildRegistry* registry_ = nullptr;
};

}  // namespace testkit
