#pragma once
// What a waiting poll watches: its perch and standard output, and what they say
// about whether the poll must end.
//
// The wait blocks in the kernel on inotify: a message renamed into inbox/ wakes
// it, one put into held/ (deferred) does not. When no inotify instance or watch
// can be had (per-user limits), the poll says so once and looks again every
// kRescanMs instead. A poll belongs to one registration of its perch (the token
// in `ready`); it ends when the perch is stopped (ready removed), registered
// again (another token), or removed: the perch directory or its inbox/ gone or
// moved counts as removed in both modes. Removing a perch (rm -r) also takes
// `ready` away, so a missing `ready` counts as a stop only once the perch has
// stayed quiet for a moment with its directory and inbox/ still in place.
// A look that fails (the file table full, no memory, no permission) is no end
// of any kind: one that may pass is tried again for a moment, and then, like
// any other, throws naming the file and the cause.
// Error policy: throws avik::Error for failures to wait or to look; ends are
// returned.

#include <poll.h>
#include <sys/types.h>

#include <string>

#include "drain.h"
#include "unique_fd.h"

namespace avik {

inline constexpr int kRescanMs = 200;
// While another poll holds a claim, how often a waiting poll looks whether it
// died: its messages are pending again then, yet nothing wakes the watch.
inline constexpr int kClaimLookMs = 100;
// How long a poll that has no watch yet waits for its reader by looking alone: a
// reader usually takes its bytes within a moment, and a watch set for that
// moment costs ~20 ms to tear down when the poll ends (what a shell waiting for
// the poll's exit sees).
inline constexpr int kUnwatchedWaitUs = 5000;

enum class End { kNone, kStopped, kSuperseded, kInboxGone, kGone, kOutputClosed };

// Deletes printed messages from done/ while the poll has nothing else to do, one
// file between two looks at the watch, so a message that arrives meanwhile waits
// for at most one deletion.
class Purger {
 public:
  explicit Purger(int perch_fd) : perch_fd_(perch_fd) {}

  // done/ gained files (or may have, at start-up): look again at the next wait.
  void Refill() { pending_ = true; }
  bool HasWork() const { return pending_; }
  void Step();

 private:
  int perch_fd_;
  bool pending_ = true;
};

struct WatchedPerch {
  std::string path;   // the perch directory, as the registry names it
  int fd = -1;        // the same, open
  ino_t inbox = 0;    // inbox/ as it was at start
  std::string token;  // the registration this poll belongs to
};

class Watcher : public DrainWaiter {
 public:
  // watch_output: end the wait when standard output hangs up.
  Watcher(WatchedPerch perch, bool watch_output)
      : perch_(std::move(perch)), watch_output_(watch_output) {}

  // Sets the watch, once. Until then nothing is watched (a --once poll that
  // finds messages waiting never sets one: tearing one down costs ~20 ms).
  void Start();
  bool started() const { return started_; }

  // Why the poll must end now, if it must: looked up afresh.
  End Check();
  // The end to report for `end`: a stop, or an inbox removed, is told from the
  // whole perch being removed.
  End Settle(End end);
  // Whether events came in while a drain waited, which that drain did not act on.
  bool TakeMissed();
  // Blocks until something happens to the perch or to standard output, purging
  // done/ in the meantime; with look_again, returns after kClaimLookMs anyway.
  End WaitForMessages(Purger& purger, bool look_again);
  // While a drain waits for its reader.
  bool Wait(struct pollfd& output, int timeout_us) override;

 private:
  void FallBack(const std::string& what, int err);
  // The end the files show; kNone with *err set when a look failed.
  End LookGone(int* err, std::string* what) const;
  End LookOnce(int* err, std::string* what) const;
  int PollBoth(struct pollfd& output, int timeout_us, bool with_output);
  void ReadEvents();

  WatchedPerch perch_;
  bool watch_output_;
  bool started_ = false;
  UniqueFd fd_;
  int inbox_wd_ = -1;
  bool missed_ = false;
  End end_ = End::kNone;
  int unwatched_us_ = 0;  // waited without a watch so far
};

}  // namespace avik
