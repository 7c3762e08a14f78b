#include "perch_poll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "avik_error.h"
#include "claims.h"
#include "commands.h"
#include "drain.h"
#include "file_io.h"
#include "output.h"
#include "perch_watch.h"

namespace avik {
namespace {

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

// inbox/, made when missing; its inode, by which the watch knows it. A symbolic
// link in its place is named as such, as `list` names one in a perch's place.
ino_t PrepareInbox(int perch_fd, const std::string& path) {
  std::string inbox = path + "/inbox";
  EnsureDirAt(perch_fd, "inbox", 0700, inbox);
  struct stat st;
  if (::fstatat(perch_fd, "inbox", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw SystemError("cannot open " + inbox, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    throw Error(kExitRefused,
                "avik poll: " + inbox + " is a symbolic link; avik follows none below its root");
  }
  if (!S_ISDIR(st.st_mode)) throw Error(kExitRefused, "avik poll: " + inbox + " is not a directory");
  return st.st_ino;
}

// Closes standard output when the poll ends, before the watch goes: tearing an
// inotify instance down waits for the kernel, and the reader need not.
class OutputCloser {
 public:
  OutputCloser() = default;
  ~OutputCloser() { ::close(STDOUT_FILENO); }
  OutputCloser(const OutputCloser&) = delete;
  OutputCloser& operator=(const OutputCloser&) = delete;
};

// The poll's shared lock on `polling`, taken as soon as it can be had.
class PollMark {
 public:
  explicit PollMark(UniqueFd fd) : fd_(std::move(fd)), held_(Registry::TryPollLock(fd_.get())) {}
  bool Hold() { return held_ || (held_ = Registry::TryPollLock(fd_.get())); }

 private:
  UniqueFd fd_;
  bool held_;
};

// A --once poll whose only messages keep failing to be taken or read ends after
// this many tries of one of them (about a second with the pauses between).
constexpr int kOnceReadTries = 4;

int Serve(Watcher& watcher, PollOutput& output, PollMark& mark, int perch_fd,
          const std::string& id, const std::string& path, const PollOptions& options) {
  Purger purger(perch_fd);
  Claims claims(perch_fd);
  auto finish = [&](End end) { return Finish(watcher.Settle(end), id, path); };
  for (;;) {
    if (End end = watcher.Check(); end == End::kGone || end == End::kInboxGone) return finish(end);
    DrainResult drained = DrainPending(claims, output, watcher, options.format);
    for (const std::string& warning : drained.warnings) PrintErr(warning + "\n");
    if (!drained.error.empty()) throw Error(kExitRefused, drained.error);
    if (drained.ending_error) {
      // A --once poll has done its work once its reader has a message.
      if (!options.once) throw *drained.ending_error;
      PrintErr(std::string(drained.ending_error->what()) + "\n");
      return kExitOk;
    }
    if (drained.ended) return finish(watcher.Check());
    if (drained.output_failed) {
      if (drained.output_errno == EPIPE) return Finish(End::kOutputClosed, id, path);
      throw Error(kExitRefused, std::string("avik poll: cannot write to standard output (") +
                                    std::strerror(drained.output_errno) +
                                    "); unprinted messages stay pending");
    }
    if (options.once && drained.printed > 0) return kExitOk;
    if (options.once && drained.read_failures >= kOnceReadTries) {
      throw Error(kExitRefused, "avik poll: " + drained.read_failure + "; it stays pending");
    }
    if (drained.printed > 0) purger.Refill();
    if (!watcher.started()) {
      // Nothing was waiting: from now on wait, and look once more first.
      watcher.Start();
      continue;
    }
    if (End end = watcher.Check(); end != End::kNone) return finish(end);
    if (watcher.TakeMissed()) continue;
    // Nothing wakes the watch when another poll dies holding a claim, when a
    // message's pause after a failed read ends, or when the lock on `polling`
    // comes free: look again after a while for these.
    bool look_again = claims.others_claiming() || claims.retries_due() || !mark.Hold();
    if (End end = watcher.WaitForMessages(purger, look_again); end != End::kNone) {
      return finish(end);
    }
  }
}

}  // namespace

int PollPerch(const Registry& registry, const std::string& id, const PollOptions& options) {
  PollOutput output(STDOUT_FILENO);
  if (std::string why = output.Refusal(); !why.empty()) {
    throw Error(kExitRefused, "avik poll: " + why + "; messages stay pending");
  }
  std::string token;
  if (options.setup) token = RegisterPerch(registry, *options.setup);
  UniqueFd perch = registry.OpenPerch(id);
  if (!perch.valid()) throw NoPerch(id);
  int err = 0;
  std::optional<std::string> ready = Registry::ReadyToken(perch.get(), &err);
  if (err != 0) throw SystemError("cannot read " + registry.PerchPath(id) + "/ready", err);
  if (!ready) throw NoPerch(id);
  if (!options.setup) token = *ready;
  std::string path = registry.PerchPath(id);
  ino_t inbox = PrepareInbox(perch.get(), path);
  PollMark mark(Registry::OpenPollLock(perch.get(), path));
  Watcher watcher({path, perch.get(), inbox, token}, output.CanHangUp());
  // The loop checks `ready` again after the watch is set, so a stop in between
  // still ends the poll.
  if (!options.once) watcher.Start();
  OutputCloser close_output_first;
  return Serve(watcher, output, mark, perch.get(), id, path, options);
}

}  // namespace avik
