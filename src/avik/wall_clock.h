#pragma once
// Wall-clock time as the tool stores it: nanoseconds since the epoch in message
// names, ISO 8601 UTC in records.

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace avik {

// The system clock (CLOCK_REALTIME) as it reads.
struct timespec ClockReading();
// A clock reading as nanoseconds since the epoch, the form messages store; nullopt
// before 1970 or past int64's reach (2262-04-11T23:47:16Z), which no message can
// carry.
std::optional<int64_t> NanosSinceEpoch(const struct timespec& reading);
// The system clock as above.
std::optional<int64_t> NowNanos();
// The system clock's whole seconds since the epoch, negative before 1970; for
// ages and records, which take any time the clock can read.
int64_t NowSeconds();
// "2026-01-01T00:00:00Z" for the system clock, whatever it reads.
std::string NowUtc();
// Whole seconds since the epoch in that form; years past 9999 (either way) show
// as the last second of 9999 or the first of -9999.
std::string FormatUtcSeconds(int64_t seconds);
// "2026-01-01T00:00:00Z".
std::string FormatUtc(int64_t nanos);
// "2026-01-01T00:00:00.000Z" (RFC 3339 with milliseconds).
std::string FormatUtcMillis(int64_t nanos);

}  // namespace avik
