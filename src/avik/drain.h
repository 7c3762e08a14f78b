#pragma once
// Handing a perch's pending messages to a reader.
//
// Each message is printed as a line "__REPLY_TO__:<sender>" followed by the body,
// ending in a line feed (one is added when the body lacks it). A message file
// leaves the pending set (it is renamed into done/) only after all its bytes were
// written; a write that fails leaves it and everything after it pending. An exclusive flock on the
// perch directory is held for the whole drain, so two polls of one perch never print the same
// message. Error policy: reports through DrainResult; never throws for I/O.

#include <cstddef>
#include <string>
#include <vector>

#include "message_store.h"

namespace avik {

struct DrainResult {
  size_t printed = 0;          // written out and removed
  bool output_failed = false;  // the output failed; the rest stay pending
  int output_errno = 0;
  std::vector<std::string> warnings;  // one line each, for stderr
};

// Appends the poll form of `message` to `out`.
void AppendForPoll(std::string& out, const Message& message);

// When inbox/ holds a message, writes every pending message, deferred ones
// included, oldest first, to out_fd. Does nothing while only deferred messages
// are pending.
DrainResult DrainPending(int perch_fd, int out_fd);

}  // namespace avik
