#include "perch_watch.h"

#include <sys/inotify.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "avik_error.h"
#include "file_io.h"
#include "message_store.h"
#include "output.h"
#include "perch_registry.h"

namespace avik {
namespace {

constexpr uint32_t kPerchEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kInboxEvents =
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// rm -r deletes entry after entry, `ready` and inbox/ among them, the perch
// itself last: an end is told once the perch stayed this quiet (or kSettleMax
// passed).
constexpr int kQuietMs = 100;
constexpr auto kSettleMax = std::chrono::seconds(2);
// A look that failed for a reason that may pass is tried again after 1, 2, 4 ...
// ms, about a second in all.
constexpr int kLastRetryMs = 512;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

void Purger::Step() {
  if (PurgeDone(perch_fd_, 1) == 0) pending_ = false;
}

void Watcher::Start() {
  if (started_) return;
  started_ = true;
  fd_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd_.valid()) return FallBack("cannot watch for messages", errno);
  const std::string inbox = perch_.path + "/inbox";
  if (::inotify_add_watch(fd_.get(), perch_.path.c_str(), kPerchEvents) >= 0 &&
      (inbox_wd_ = ::inotify_add_watch(fd_.get(), inbox.c_str(), kInboxEvents)) >= 0) {
    return;
  }
  int err = errno;
  fd_.Reset();
  // What was to be watched went away (or was swapped) since it was opened.
  if (err == ENOENT || err == ENOTDIR) {
    int look_err = 0;
    std::string what;
    End gone = LookGone(&look_err, &what);
    end_ = gone != End::kNone ? gone : End::kGone;
    return;
  }
  if (err != ENOSPC && err != ENOMEM) throw SystemError("cannot watch " + perch_.path, err);
  FallBack("cannot watch " + perch_.path, err);
}

End Watcher::Check() {
  if (end_ != End::kNone) return end_;
  for (int pause_ms = 1;; pause_ms *= 2) {
    int err = 0;
    std::string what;
    End end = LookOnce(&err, &what);
    if (err == 0) return end == End::kNone ? end : end_ = end;
    if (!IsPassingError(err) || pause_ms > kLastRetryMs) {
      throw Error(kExitRefused, "avik poll: cannot read " + what + ": " + std::strerror(err) +
                                    "; the poll ends and its messages stay pending");
    }
    struct timespec pause = {0, pause_ms * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

End Watcher::LookOnce(int* err, std::string* what) const {
  if (End gone = LookGone(err, what); gone != End::kNone || *err != 0) return gone;
  std::optional<std::string> now = Registry::ReadyToken(perch_.fd, err);
  if (*err != 0) *what = perch_.path + "/ready";
  if (!now) return *err != 0 ? End::kNone : End::kStopped;
  // Only a token that was read and differs is a newer registration.
  return *now == perch_.token ? End::kNone : End::kSuperseded;
}

End Watcher::Settle(End end) {
  if (end != End::kStopped && end != End::kInboxGone) return end;
  auto give_up = std::chrono::steady_clock::now() + kSettleMax;
  while (end_ != End::kGone && std::chrono::steady_clock::now() < give_up) {
    // Without a watch this only sleeps (poll skips a negative descriptor).
    struct pollfd watch = {fd_.get(), POLLIN, 0};
    int rc = ::poll(&watch, 1, kQuietMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || !(watch.revents & POLLIN)) break;
    ReadEvents();
  }
  int err = 0;
  std::string what;
  End now = end_ == End::kGone ? End::kGone : LookGone(&err, &what);
  if (now != End::kNone) return now;
  return end == End::kInboxGone || end_ == End::kInboxGone ? End::kInboxGone : End::kStopped;
}

bool Watcher::TakeMissed() {
  return std::exchange(missed_, false);
}

End Watcher::WaitForMessages(Purger& purger, bool look_again) {
  for (;;) {
    struct pollfd out = {STDOUT_FILENO, 0, 0};
    bool purge = purger.HasWork();
    int timeout_us = purge ? 0 : look_again ? kClaimLookMs * 1000 : -1;
    int rc = PollBoth(out, timeout_us, watch_output_);
    if (rc < 0) throw SystemError("cannot wait for messages", errno);
    if (watch_output_ && (out.revents & (POLLERR | POLLHUP))) return End::kOutputClosed;
    if (rc == 0 && purge) {
      purger.Step();
      continue;
    }
    if (rc == 0 && look_again) missed_ = true;
    if (!missed_) continue;
    missed_ = false;
    return end_;
  }
}

bool Watcher::Wait(struct pollfd& output, int timeout_us) {
  // An end already seen brings no new event, and a watch made only now saw
  // nothing of a stop or removal before it: either would leave this wait to the
  // reader alone.
  if (end_ != End::kNone) return false;
  if (!started() && unwatched_us_ < kUnwatchedWaitUs) {
    // For the first few milliseconds, looking at the files after each wait does
    // what a watch would.
    int slice = kUnwatchedWaitUs - unwatched_us_;
    if (timeout_us >= 0) slice = std::min(slice, timeout_us);
    auto began = std::chrono::steady_clock::now();
    int rc = PollBoth(output, slice, true);
    if (rc < 0) throw SystemError("cannot wait for the reader", errno);
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    // At least a microsecond a look, so a reader that never reads still comes to
    // the watch.
    unwatched_us_ += std::max<int>(1, static_cast<int>(waited.count()));
    return Check() == End::kNone;
  }
  if (!started()) {
    Start();
    if (Check() != End::kNone) return false;
  }
  int rc = PollBoth(output, timeout_us, true);
  if (rc < 0) throw SystemError("cannot wait for the reader", errno);
  return Check() == End::kNone;
}

void Watcher::FallBack(const std::string& what, int err) {
  PrintErr(EscapeForDisplay("avik poll: " + what + " (" + std::strerror(err) + "); looking every " +
                            std::to_string(kRescanMs) + " ms instead") +
           "\n");
}

// Looked up on the files themselves, so that it holds without a watch, and when
// the watch's queue overflowed. Only a file found missing or another counts.
End Watcher::LookGone(int* err, std::string* what) const {
  *err = 0;
  auto failed = [&](const std::string& path) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *err = errno;
    *what = path;
    return false;
  };
  struct stat own, named, inbox;
  if (::fstat(perch_.fd, &own) != 0) {
    *err = errno;
    *what = perch_.path;
    return End::kNone;
  }
  if (own.st_nlink == 0) return End::kGone;
  if (::lstat(perch_.path.c_str(), &named) != 0) {
    return failed(perch_.path) ? End::kGone : End::kNone;
  }
  if (!SameFile(own, named)) return End::kGone;
  if (::fstatat(perch_.fd, "inbox", &inbox, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(perch_.path + "/inbox") ? End::kInboxGone : End::kNone;
  }
  if (!S_ISDIR(inbox.st_mode) || inbox.st_ino != perch_.inbox) return End::kInboxGone;
  return End::kNone;
}

// Waits on the output (when asked) and the watch; reads any events. Returns
// poll's count, 0 on timeout.
int Watcher::PollBoth(struct pollfd& output, int timeout_us, bool with_output) {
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

void Watcher::ReadEvents() {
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

}  // namespace avik
