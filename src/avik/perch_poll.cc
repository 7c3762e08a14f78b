#include "perch_poll.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "avik_error.h"
#include "claims.h"
#include "commands.h"
#include "drain.h"
#include "file_io.h"
#include "message_store.h"
#include "output.h"

namespace avik {
namespace {

enum class End { kNone, kStopped, kSuperseded, kInboxGone, kGone, kOutputClosed };

constexpr uint32_t kPerchEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kInboxEvents =
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Deletes printed messages from done/ while the poll has nothing else to do, one
// file between two looks at the watch, so a message that arrives meanwhile waits
// for at most one deletion.
class Purger {
 public:
  explicit Purger(int perch_fd) : perch_fd_(perch_fd) {}

  // done/ gained files (or may have, at start-up): look again at the next wait.
  void Refill() { pending_ = true; }
  bool HasWork() const { return pending_; }
  void Step() {
    if (PurgeDone(perch_fd_, 1) == 0) pending_ = false;
  }

 private:
  int perch_fd_;
  bool pending_ = true;
};

// The inotify side of a poll, and what it says about the perch: whether it is
// still this poll's registration.
class Watcher : public DrainWaiter {
 public:
  // The instance is made before the perch is registered, so a poll that cannot
  // wait never registers.
  Watcher() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_.valid()) FallBack("cannot watch for messages", errno);
  }

  void Attach(const std::string& perch_path, const std::string& id, int perch_fd, std::string token,
              bool watch_output) {
    perch_fd_ = perch_fd;
    token_ = std::move(token);
    watch_output_ = watch_output;
    if (!fd_.valid()) return;
    if (::inotify_add_watch(fd_.get(), perch_path.c_str(), kPerchEvents) < 0 ||
        (inbox_wd_ =
             ::inotify_add_watch(fd_.get(), (perch_path + "/inbox").c_str(), kInboxEvents)) < 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw NoPerch(id);
      if (errno != ENOSPC && errno != ENOMEM)
        throw SystemError("cannot watch " + perch_path, errno);
      FallBack("cannot watch " + perch_path, errno);
      fd_.Reset();
    }
  }

  // Why the poll must end now, if it must: looked up afresh.
  End Check() {
    if (end_ != End::kNone) return end_;
    std::optional<std::string> now = Registry::ReadyToken(perch_fd_);
    if (!now) return end_ = End::kStopped;
    if (*now != token_) return end_ = End::kSuperseded;
    return End::kNone;
  }

  // Whether events came in while a drain waited, which that drain did not act on.
  bool TakeMissed() { return std::exchange(missed_, false); }

  // Blocks until something happens to the perch or to standard output, purging
  // done/ in the meantime.
  End WaitForMessages(Purger& purger) {
    for (;;) {
      struct pollfd out = {STDOUT_FILENO, 0, 0};
      bool purge = purger.HasWork();
      int rc = PollBoth(out, purge ? 0 : -1, watch_output_);
      if (rc < 0) throw SystemError("cannot wait for messages", errno);
      if (watch_output_ && (out.revents & (POLLERR | POLLHUP))) return End::kOutputClosed;
      if (rc == 0 && purge) {
        purger.Step();
        continue;
      }
      if (rc == 0 && !missed_) continue;
      missed_ = false;
      return end_;
    }
  }

  // While a drain waits for its reader.
  bool Wait(struct pollfd& output, int timeout_us) override {
    int rc = PollBoth(output, timeout_us, true);
    if (rc < 0) throw SystemError("cannot wait for the reader", errno);
    return Check() == End::kNone;
  }

 private:
  void FallBack(const std::string& what, int err) {
    PrintErr("avik poll: " + what + " (" + std::strerror(err) + "); looking every " +
             std::to_string(kRescanMs) + " ms instead\n");
  }

  // Waits on the output (when asked) and the watch; reads any events. Returns
  // poll's count, 0 on timeout.
  int PollBoth(struct pollfd& output, int timeout_us, bool with_output) {
    struct pollfd fds[2] = {output, {fd_.get(), POLLIN, 0}};
    struct pollfd* first = with_output ? fds : fds + 1;
    nfds_t count = (with_output ? 1 : 0) + (fd_.valid() ? 1 : 0);
    // Without a watch nothing wakes us: look again after a while anyway.
    bool rescan = !fd_.valid() && (timeout_us < 0 || timeout_us >= kRescanMs * 1000);
    if (rescan) timeout_us = kRescanMs * 1000;
    struct timespec limit = {timeout_us / 1000000, (timeout_us % 1000000) * 1000L};
    int rc;
    do {
      rc = ::ppoll(first, count, timeout_us < 0 ? nullptr : &limit, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return rc;
    output.revents = with_output ? fds[0].revents : 0;
    if (fd_.valid() && (fds[1].revents & POLLIN)) ReadEvents();
    if (rescan && rc == 0) missed_ = true;
    return rc;
  }

  void ReadEvents() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        throw SystemError("cannot wait for messages", errno);
      }
      missed_ = true;
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(p);
        // The perch's own removal outranks its inbox's, which rm -r reports first.
        if ((event->mask & kGoneEvents) && end_ != End::kGone) {
          end_ = event->wd == inbox_wd_ ? End::kInboxGone : End::kGone;
        }
        p += sizeof(struct inotify_event) + event->len;
      }
    }
  }

  UniqueFd fd_;
  int perch_fd_ = -1;
  int inbox_wd_ = -1;
  std::string token_;
  bool watch_output_ = false;
  bool missed_ = false;
  End end_ = End::kNone;
};

// Ends the poll for `end` with its line and exit code.
int Finish(End end, const std::string& id, const std::string& path) {
  switch (end) {
    case End::kStopped:
      PrintErr("STOPPED:" + id + " (poll ended: the perch was stopped)\n");
      return kExitOk;
    case End::kSuperseded:
      PrintErr("SUPERSEDED:" + id +
               " (poll ended: the perch was registered again; a newer poll takes its messages)\n");
      return kExitRefused;
    case End::kInboxGone:
      PrintErr(EscapeForDisplay("GONE:" + id + " (poll ended: " + path +
                                "/inbox was removed or moved)") +
               "\n");
      return kExitRefused;
    case End::kGone:
      PrintErr(EscapeForDisplay("GONE:" + id + " (poll ended: the perch directory " + path +
                                " was removed or moved)") +
               "\n");
      return kExitRefused;
    case End::kOutputClosed:
      PrintErr("avik poll: standard output was closed; messages stay pending\n");
      return kExitRefused;
    case End::kNone:
      break;
  }
  return kExitOk;
}

}  // namespace

int PollPerch(const Registry& registry, const std::string& id, const PollOptions& options) {
  Watcher watcher;
  std::string token;
  if (options.setup) token = RegisterPerch(registry, *options.setup);
  UniqueFd perch = registry.OpenPerch(id);
  if (!perch.valid()) throw NoPerch(id);
  std::optional<std::string> ready = Registry::ReadyToken(perch.get());
  if (!ready) throw NoPerch(id);
  if (!options.setup) token = *ready;
  std::string path = registry.PerchPath(id);
  EnsureDirAt(perch.get(), "inbox", 0700, path + "/inbox");
  UniqueFd poll_lock = Registry::HoldPollLock(perch.get(), path);
  PollOutput output(STDOUT_FILENO);
  // The loop below checks `ready` again after the watch is set, so a stop in
  // between still ends the poll.
  watcher.Attach(path, id, perch.get(), token, output.CanHangUp());
  Purger purger(perch.get());
  Claims claims(perch.get());

  for (;;) {
    if (End end = watcher.Check(); end == End::kGone || end == End::kInboxGone) {
      return Finish(end, id, path);
    }
    DrainResult drained = DrainPending(claims, output, watcher, options.format);
    for (const std::string& warning : drained.warnings) PrintErr(warning + "\n");
    if (!drained.error.empty()) throw Error(kExitRefused, drained.error);
    if (drained.ended) return Finish(watcher.Check(), id, path);
    if (drained.output_failed) {
      if (drained.output_errno == EPIPE) return Finish(End::kOutputClosed, id, path);
      throw Error(kExitRefused, std::string("avik poll: cannot write to standard output (") +
                                    std::strerror(drained.output_errno) +
                                    "); unprinted messages stay pending");
    }
    if (options.once && drained.printed > 0) return kExitOk;
    if (drained.printed > 0) purger.Refill();
    if (End end = watcher.Check(); end != End::kNone) return Finish(end, id, path);
    if (watcher.TakeMissed()) continue;
    if (End end = watcher.WaitForMessages(purger); end != End::kNone) return Finish(end, id, path);
  }
}

}  // namespace avik
