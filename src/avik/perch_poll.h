#pragma once
// Waiting for a perch's messages and printing them.
//
// The wait blocks in the kernel on inotify: a message renamed into inbox/ wakes
// it, one put into held/ (deferred) does not. Watches are set before the first
// scan, so a message that lands in between is never missed. When no inotify
// instance or watch can be had (per-user limits), the poll says so once and looks
// again every kRescanMs instead. The poll belongs to one registration of its
// perch (the token in `ready`) and ends when the perch is stopped (ready removed),
// registered again (another token), when its directory disappears, or when
// standard output is a pipe or socket whose reader has gone; while it waits to
// write, these still end it. While it lives it holds a shared flock on the
// perch's `polling` file, which tells `list` that someone is waiting there, and it
// deletes printed messages from done/ while idle.
// Error policy: throws avik::Error for NO_PERCH, I/O failures and messages that
// cannot be claimed or retired; other ends are told by the returned exit code
// with a line on stderr.

#include <optional>
#include <string>

#include "perch_registry.h"
#include "poll_format.h"

namespace avik {

inline constexpr int kRescanMs = 200;

struct PollOptions {
  bool once = false;  // end after the first batch
  PollFormat format = PollFormat::kText;
  std::optional<PerchRecord> setup;  // register with this record first
};

// Exit codes: 0 after a batch with `once`, or when the perch was stopped; 1 when
// the perch was registered again, its directory disappeared or standard output
// failed (messages stay pending).
int PollPerch(const Registry& registry, const std::string& id, const PollOptions& options);

}  // namespace avik
