#pragma once
// The standard streams as the caller handed them over. A stream the caller closed
// is reserved at start-up: /dev/null takes its number, so the next file opened
// cannot, and a body is never read from (nor a message printed into) a perch
// file. Which streams were closed is remembered, so a command whose output is the
// point (a poll retires what it printed) can refuse rather than print into
// /dev/null.
// Error policy: nothing here fails; a stream that cannot be reserved stays closed
// and is still remembered as closed.

namespace avik {

// Call once, first thing in main.
void ReserveStandardStreams();
// Whether fd (0, 1 or 2) was closed when the process started.
bool WasClosedAtStart(int fd);

}  // namespace avik
