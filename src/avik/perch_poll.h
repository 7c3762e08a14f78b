#pragma once
// Waiting for a perch's messages and printing them.
//
// The poll waits on its perch's watch (perch_watch.h) and hands every batch to a
// drain (drain.h). Watches are set before the first scan, so a message that lands
// in between is never missed; a --once poll sets one only when it finds nothing
// waiting. The poll ends when its perch is stopped, registered again or removed,
// or when standard output is a pipe or socket whose reader has gone; while it
// waits to write, these still end it. While it lives it holds a shared flock on
// the perch's `polling` file, which tells `list` that someone is waiting there,
// and it deletes printed messages from done/ while idle. Standard output is
// closed before the watch is torn down, so its reader sees the end at once.
// Error policy: throws avik::Error for NO_PERCH, an output that cannot be used,
// I/O failures and messages that cannot be claimed or retired; other ends are
// told by the returned exit code with a line on stderr.

#include <optional>
#include <string>

#include "perch_registry.h"
#include "poll_format.h"

namespace avik {

struct PollOptions {
  bool once = false;  // end after the first batch
  PollFormat format = PollFormat::kText;
  std::optional<PerchRecord> setup;  // register with this record first
};

// Exit codes: 0 after a batch with `once`, or when the perch was stopped; 1 when
// the perch was registered again or removed, or standard output failed (messages
// stay pending).
int PollPerch(const Registry& registry, const std::string& id, const PollOptions& options);

}  // namespace avik
