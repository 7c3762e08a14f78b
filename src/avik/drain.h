#pragma once
// Handing a perch's pending messages to a reader.
//
// A drain claims the batch (claims.h), writes it in the chosen form
// (poll_format.h) without blocking, retires each message once the reader has
// taken all its bytes (poll_output.h), and puts back whatever was not read when
// the output fails or the waiter ends the drain. While the reader is slow the
// drain waits in DrainWaiter, which also watches the perch, so a stopped perch
// ends even a poll whose reader reads nothing; so does the wait for the perch's
// flock while another process holds it. An end that comes while a message is
// half written lets the reader have the rest of that message first, for up to
// kFinishBound, so the output ends on a whole message when the reader keeps
// reading.
// Error policy: reports through DrainResult; never throws for I/O.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "avik_error.h"
#include "claims.h"
#include "poll_format.h"
#include "poll_output.h"

namespace avik {

class DrainWaiter {
 public:
  virtual ~DrainWaiter() = default;
  // Waits until `output` reports one of its events (revents filled in), the time
  // is up (timeout_us < 0: no limit) or the perch calls for an end; false then.
  // An output.fd of -1 waits for the time alone.
  virtual bool Wait(struct pollfd& output, int timeout_us) = 0;
};

inline constexpr auto kFinishBound = std::chrono::seconds(2);

struct DrainResult {
  size_t printed = 0;          // read by the reader and retired
  bool output_failed = false;  // the output failed; the unread stay pending
  int output_errno = 0;
  bool ended = false;                 // the waiter called for an end; the unread stay pending
  std::string error;                  // a message could not be claimed or retired: end with exit 1
  // What ended the drain after its reader had taken some messages (printed > 0):
  // the poll ends on it, yet those messages were delivered.
  std::optional<Error> ending_error;
  std::vector<std::string> warnings;  // one line each, for stderr
  // Of the messages that could not be taken or read (passed over for a while),
  // the most failures in a row of one, and the line that says why.
  int read_failures = 0;
  std::string read_failure;
};

// When inbox/ holds a message, writes every pending message, deferred ones
// included, oldest first, to `output`. Does nothing while only deferred messages
// are pending.
DrainResult DrainPending(Claims& claims, PollOutput& output, DrainWaiter& waiter,
                         PollFormat format);

}  // namespace avik
