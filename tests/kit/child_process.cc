#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "child_registry.h"
#include "proc_table.h"
#include "process_spawn.h"
#include "run_error.h"
#include "started_children.h"

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStopped =
    "the case was stopped (it ran out of time or the run was interrupted)";

// Milliseconds left until `deadline` for poll(2): -1 without a deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// What a drain watches besides the streams. `exit_fd` becomes readable when the
// child has ended; from then the streams have `grace` to reach their ends, not
// counting the time the case spends paused (`registry`'s, when given).
struct DrainWatch {
  int wake_fd = -1;
  int exit_fd = -1;
  std::chrono::milliseconds grace{0};
  std::optional<Clock::time_point> deadline;
  const ChildRegistry* registry = nullptr;
};

Clock::duration PausedSoFar(const DrainWatch& watch) {
  return watch.registry != nullptr ? watch.registry->PausedSoFar() : Clock::duration{};
}

enum class Drained { kEnded, kTimedOut, kHeld };

// Reads both descriptors to their ends at the same time with poll(2), so a child
// that fills one pipe while the other is read never stalls. Ends early when the
// deadline passes, or when the grace after the child's end does (the streams are
// then held by something else).
// A stream whose reading fails is a RunError, or, when `failed` is given, is closed,
// emptied and marked there.
Drained DrainBoth(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes,
                  const DrainWatch& watch, bool (*failed)[2] = nullptr) {
  Fd* fds[2] = {&out, &err};
  std::string* sinks[2] = {&out_bytes, &err_bytes};
  char chunk[65536];
  int exit_fd = watch.exit_fd;
  std::optional<Clock::time_point> held_after;
  Clock::duration paused_counted{};  // of the case's pauses, what held_after has skipped
  for (;;) {
    pollfd polled[4];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) return Drained::kEnded;
    // After the streams, so their indices stay those of `which`.
    nfds_t watched = static_cast<nfds_t>(count);
    const nfds_t wake_at = watched;
    if (watch.wake_fd >= 0) polled[watched++] = pollfd{watch.wake_fd, POLLIN, 0};
    const nfds_t exit_at = watched;
    if (exit_fd >= 0) polled[watched++] = pollfd{exit_fd, POLLIN, 0};
    std::optional<Clock::time_point> until = watch.deadline;
    if (held_after && (!until || *held_after < *until)) until = held_after;
    const int ready = ::poll(polled, watched, PollTimeout(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("cannot read the child's output", errno);
    }
    if (ready == 0) {
      if (!held_after || Clock::now() < *held_after) return Drained::kTimedOut;
      // A holder frozen with its case (Ctrl-Z) could not let go meanwhile: the
      // grace runs on only once the case does.
      const Clock::duration paused = PausedSoFar(watch) - paused_counted;
      if (paused <= Clock::duration::zero()) return Drained::kHeld;
      paused_counted += paused;
      *held_after += paused;
      continue;
    }
    if (watch.wake_fd >= 0 && polled[wake_at].revents != 0) throw RunError(kStopped);
    if (exit_fd >= 0 && polled[exit_at].revents != 0) {
      held_after = Clock::now() + watch.grace;
      paused_counted = PausedSoFar(watch);
      exit_fd = -1;
    }
    for (int k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      int i = which[k];
      ssize_t n = ::read(fds[i]->get(), chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        fds[i]->Reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (failed == nullptr) throw ErrnoError("cannot read the child's output", errno);
        (*failed)[i] = true;
        sinks[i]->clear();
        fds[i]->Reset();
      }
    }
  }
}

// The processes, this one aside, that hold the pipe read through `fd`.
std::vector<pid_t> HoldersOf(const Fd& fd) {
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return {};
  std::vector<pid_t> holders;
  // No child of this process is between its start and its recording meanwhile, so
  // none is taken for a holder while it still has a copy of every descriptor.
  std::unique_lock scanning = StartedChildren::Scanning();
  for (pid_t pid : PipeHolders(st.st_ino)) {
    if (!StartedChildren::Contains(pid)) holders.push_back(pid);
  }
  return holders;
}

}  // namespace

namespace {

class KillOnUnwind {
 public:
  explicit KillOnUnwind(Child& child) : child_(child) {}
  ~KillOnUnwind() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    try {
      child_.Terminate();
    } catch (const RunError&) {
      // Gone already; the handle reaps it.
    }
  }
  KillOnUnwind(const KillOnUnwind&) = delete;
  KillOnUnwind& operator=(const KillOnUnwind&) = delete;

 private:
  Child& child_;
  int exceptions_ = std::uncaught_exceptions();
};

// Writes what the pipe takes at once without blocking; a thread of its own feeds
// the rest, if any, and closes the pipe. Returns that thread, or nullopt when the
// text went whole (or the child has gone, which is not an error).
// Blocking write of all of `text` that gives up once `wake_fd` is readable, so a
// process outside the case's groups that holds the pipe and never reads cannot
// hold the writer.
void WriteUntilWoken(const Fd& in, std::string_view text, int wake_fd) {
  while (!text.empty()) {
    ssize_t n = ::write(in.get(), text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;  // a child that stops reading is not an error
    pollfd polled[2] = {{in.get(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(polled, wake_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
    if (polled[1].revents != 0) return;
  }
}

std::optional<std::jthread> FeedInput(Fd& in, std::string_view text, int wake_fd) {
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw ErrnoError("cannot prepare the child's input", errno);
  }
  while (!text.empty()) {
    ssize_t n = ::write(in.get(), text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (text.empty()) return std::nullopt;
  return std::jthread([&in, text, wake_fd] {
    WriteUntilWoken(in, text, wake_fd);
    in.Reset();
  });
}

}  // namespace

RunResult Run(const Command& command) {
  Pipe in = MakePipe();
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  ChildRegistry* registry = ChildRegistry::Current();
  const size_t input_size = command.input ? command.input->size() : 0;
  Spawned spawned = SpawnProcess(command, {in.read.get(), out.write.get(), err.write.get()},
                                 registry, input_size);
  // Only the child may hold these ends, or reading would never see the end.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  // From here the child is owned by a handle, so it is killed and reaped on every
  // way out.
  Child child(spawned.pid, spawned.run, std::move(out.read), std::move(err.read), registry);
  child.pidfd_ = std::move(spawned.pidfd);

  RunResult result;
  bool failed[2] = {false, false};
  {
    std::optional<std::jthread> writer;
    // Declared after the writer so that, on any way out, the child is killed before
    // the writer is joined: a child that never reads would block it for good.
    KillOnUnwind guard(child);
    if (command.input) writer = FeedInput(in.write, *command.input, child.WakeFd());
    if (!writer) in.write.Reset();
    // Both streams are read while the child runs, on this thread, with poll(2).
    child.Drain(result, std::nullopt, &failed);
    writer.reset();
    in.write.Reset();
    result.status = child.WaitWith(&result);
  }
  return result;
}

Child Spawn(const Command& command) {
  if (command.input)
    throw RunError("cannot start " + command.program + ": a background child takes no input text");
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  ChildRegistry* registry = ChildRegistry::Current();
  Spawned spawned =
      SpawnProcess(command, {-1, out.write.get(), err.write.get()}, registry, std::nullopt);
  Child child(spawned.pid, spawned.run, std::move(out.read), std::move(err.read), registry);
  child.pidfd_ = std::move(spawned.pidfd);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      run_(other.run_),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)),
      registry_(other.registry_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    pid_ = std::exchange(other.pid_, -1);
    run_ = other.run_;
    status_ = other.status_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pidfd_ = std::move(other.pidfd_);
    registry_ = other.registry_;
  }
  return *this;
}

Child::~Child() {
  KillAndReap();
}

int Child::Kill() noexcept {
  if (registry_ == nullptr) return ::kill(pid_, SIGKILL);
  // A child that leads a group is killed with everything it started; by its pidfd
  // too, since it may have moved itself out of its group.
  const int by_group = ::kill(-pid_, SIGKILL);
  const int group_errno = errno;
  const int by_pidfd =
      pidfd_.valid()
          ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0))
          : -1;
  if (by_pidfd == 0) return 0;
  errno = group_errno;
  return by_group;
}

int Child::WakeFd() const {
  return registry_ != nullptr ? registry_->WakeFd() : -1;
}

void Child::Settle(const RunResult* streams) noexcept {
  if (registry_ == nullptr || !status_) return;
  try {
    registry_->Settle(run_, *status_, streams);
  } catch (const std::exception&) {
    // The transcript is an aid for the reader; losing one entry costs no verdict.
  }
}

void Child::KillAndReap() noexcept {
  if (pid_ < 0 || status_) return;
  Kill();
  try {
    Wait();
  } catch (const RunError&) {
    // Nothing is left to do for a child the system no longer knows.
  }
}

RunResult Child::Collect() && {
  if (pid_ < 0) throw RunError("cannot collect a child: the handle holds none");
  RunResult result;
  Drain(result, std::nullopt);
  result.status = WaitWith(&result);
  return result;
}

std::optional<RunResult> Child::CollectFor(std::chrono::milliseconds limit) && {
  if (pid_ < 0) throw RunError("cannot collect a child: the handle holds none");
  const Clock::time_point deadline = Clock::now() + limit;
  RunResult result;
  if (Drain(result, deadline)) {
    // Both streams ended; a child usually exits right after, but one that closed
    // them and lingers still gets only what is left of the limit.
    auto pause = std::chrono::microseconds(200);
    while (!TryWait() && Clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
    if (status_) {
      result.status = *status_;
      Settle(&result);
      return result;
    }
  }
  KillAndReap();
  return std::nullopt;
}

bool Child::Drain(RunResult& result, std::optional<std::chrono::steady_clock::time_point> deadline,
                  bool (*failed)[2]) {
  DrainWatch watch{WakeFd(), pidfd_.get(), {}, deadline, registry_};
  if (registry_ != nullptr) watch.grace = registry_->leak_timeout();
  switch (DrainBoth(out_, err_, result.out, result.err, watch, failed)) {
    case Drained::kEnded:
      return true;
    case Drained::kTimedOut:
      return false;
    case Drained::kHeld:
      break;
  }
  // The child has ended and something it left holds its streams: that is a leak of
  // the case, and what was read is all there is.
  std::vector<pid_t> holders = HoldersOf(out_);
  for (pid_t pid : HoldersOf(err_)) {
    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  }
  for (std::string& leak : NameAndKill(holders, ", holding the tool's output after it exited")) {
    registry_->AddLeak(std::move(leak));
  }
  // What the holders wrote before they went; a holder this process cannot see
  // keeps the rest.
  DrainBoth(out_, err_, result.out, result.err,
            DrainWatch{WakeFd(), -1, {}, Clock::now() + watch.grace}, failed);
  out_.Reset();
  err_.Reset();
  return true;
}

Fd Child::TakeStdout() {
  return std::move(out_);
}

std::optional<ExitStatus> Child::TryWait() {
  if (status_) return status_;
  if (pid_ < 0) throw RunError("cannot probe a child: the handle holds none");
  status_ = TryReapProcess(pid_, registry_);
  Settle(nullptr);
  return status_;
}

void Child::Terminate() {
  if (pid_ < 0 || status_) return;
  if (Kill() != 0) {
    throw ErrnoError("cannot terminate process " + std::to_string(pid_), errno);
  }
}

ExitStatus Child::Wait() {
  return WaitWith(nullptr);
}

ExitStatus Child::WaitWith(const RunResult* streams) {
  if (status_) return *status_;
  if (pid_ < 0) throw RunError("cannot wait for a child: the handle holds none");
  status_ = ReapProcess(pid_, registry_);
  Settle(streams);
  return *status_;
}

}  // namespace testkit
