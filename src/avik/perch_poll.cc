#include "perch_poll.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "avik_error.h"
#include "commands.h"
#include "drain.h"
#include "file_io.h"
#include "message_store.h"
#include "output.h"

namespace avik {
namespace {

enum class Wake { kEvents, kGone, kOutputClosed };

constexpr uint32_t kPerchEvents =
    IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kInboxEvents = IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Only a pipe or socket tells its writer that the reader left; a file or
// terminal never does, so only those are watched.
bool OutputCanHangUp() {
  struct stat st;
  return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Deletes printed messages from done/ while the poll has nothing else to do, one
// file between two looks at the watch, so a message that arrives meanwhile waits
// for at most one deletion.
class Purger {
 public:
  explicit Purger(int perch_fd) : perch_fd_(perch_fd) {}

  // done/ gained files (or may have, at start-up): look again at the next wait.
  void Refill() { listed_ = false; }

  bool HasWork() {
    if (!listed_) {
      listed_ = true;
      names_ = ListNamesAt(perch_fd_, kDoneDir);
      next_ = 0;
      dir_ = names_.empty() ? UniqueFd() : TryOpenDirAt(perch_fd_, kDoneDir);
    }
    return dir_.valid() && next_ < names_.size();
  }

  void Step() { ::unlinkat(dir_.get(), names_[next_++].c_str(), 0); }

 private:
  int perch_fd_;
  bool listed_ = false;
  std::vector<std::string> names_;
  size_t next_ = 0;
  UniqueFd dir_;
};

class Watcher {
 public:
  Watcher(const std::string& perch_path, const std::string& id)
      : fd_(::inotify_init1(IN_CLOEXEC)), watch_output_(OutputCanHangUp()) {
    if (!fd_.valid()) throw SystemError("cannot watch " + perch_path, errno);
    if (::inotify_add_watch(fd_.get(), perch_path.c_str(), kPerchEvents) < 0 ||
        ::inotify_add_watch(fd_.get(), (perch_path + "/inbox").c_str(), kInboxEvents) < 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw NoPerch(id);
      throw SystemError("cannot watch " + perch_path, errno);
    }
  }

  // Blocks until something happens to the perch or to standard output, purging
  // done/ in the meantime.
  Wake Wait(Purger& purger) {
    struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    for (;;) {
      int rc = ::poll(fds, watch_output_ ? 2 : 1, purger.HasWork() ? 0 : -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw SystemError("cannot wait for messages", errno);
      }
      if (rc == 0) {
        purger.Step();
        continue;
      }
      if (watch_output_ && (fds[1].revents & (POLLERR | POLLHUP))) return Wake::kOutputClosed;
      if (fds[0].revents & POLLIN) return ReadEvents();
    }
  }

 private:
  Wake ReadEvents() {
    alignas(struct inotify_event) char buf[16 * 1024];
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return Wake::kEvents;
      throw SystemError("cannot wait for messages", errno);
    }
    Wake wake = Wake::kEvents;
    for (char* p = buf; p < buf + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      if (event->mask & kGoneEvents) wake = Wake::kGone;
      p += sizeof(struct inotify_event) + event->len;
    }
    return wake;
  }

  UniqueFd fd_;
  bool watch_output_;
};

}  // namespace

int PollPerch(const Registry& registry, const std::string& id, const PollOptions& options) {
  UniqueFd perch = registry.OpenPerch(id);
  if (!perch.valid()) throw NoPerch(id);
  if (!ExistsAt(perch.get(), "ready")) throw NoPerch(id);
  std::string path = registry.PerchPath(id);
  EnsureDirAt(perch.get(), "inbox", 0700, path + "/inbox");
  // The loop below checks `ready` again after the watch is set, so a stop in
  // between still ends the poll.
  Watcher watcher(path, id);
  Purger purger(perch.get());

  for (bool gone = false;;) {
    if (!gone) {
      DrainResult drained = DrainPending(perch.get(), STDOUT_FILENO);
      for (const std::string& warning : drained.warnings) PrintErr(warning + "\n");
      if (drained.output_failed) {
        throw Error(kExitRefused, std::string("avik poll: cannot write to standard output (") +
                                      std::strerror(drained.output_errno) +
                                      "); unprinted messages stay pending");
      }
      if (options.once && drained.printed > 0) return kExitOk;
      if (drained.printed > 0) purger.Refill();
    }
    if (gone) {
      PrintErr("GONE:" + id + " (poll ended: the perch directory was removed or moved)\n");
      return kExitRefused;
    }
    if (!ExistsAt(perch.get(), "ready")) {
      PrintErr("STOPPED:" + id + " (poll ended: the perch was stopped)\n");
      return kExitOk;
    }
    switch (watcher.Wait(purger)) {
      case Wake::kEvents:
        break;
      case Wake::kGone:
        gone = true;
        break;
      case Wake::kOutputClosed:
        PrintErr("avik poll: standard output was closed; messages stay pending\n");
        return kExitRefused;
    }
  }
}

}  // namespace avik
