#pragma once
// Waiting for a perch's messages and printing them.
//
// The wait blocks in the kernel on inotify: a message renamed into inbox/ wakes
// it, one put into held/ (deferred) does not. Watches are set before the first
// scan, so a message that lands in between is never missed. The poll ends when
// the perch is stopped (ready removed), when its directory disappears, or when
// standard output is a pipe or socket whose reader has gone. While it waits, it
// deletes the printed messages that drains left in done/.
// Error policy: throws avik::Error for NO_PERCH and I/O failures; other ends are
// told by the returned exit code with a line on stderr.

#include <string>

#include "perch_registry.h"

namespace avik {

struct PollOptions {
  bool once = false;  // end after the first batch
};

// Exit codes: 0 after a batch with `once`, or when the perch was stopped; 1 when
// the directory disappeared or standard output failed (messages stay pending).
int PollPerch(const Registry& registry, const std::string& id, const PollOptions& options);

}  // namespace avik
