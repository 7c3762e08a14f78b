#pragma once
// Wall-clock time as the tool stores it: nanoseconds since the epoch in message
// names, ISO 8601 UTC in records.

#include <cstdint>
#include <string>

namespace avik {

int64_t NowNanos();
// "2026-01-01T00:00:00Z".
std::string FormatUtc(int64_t nanos);
// "2026-01-01T00:00:00.000Z" (RFC 3339 with milliseconds).
std::string FormatUtcMillis(int64_t nanos);

}  // namespace avik
