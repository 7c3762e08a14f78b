#pragma once
// Durations on the command line, in the forms nextest takes: a bare number of
// seconds ("30", "1.5"), a number with a unit ("500ms", "30s", "2m", "1h"), or a
// sum of those ("1m30s", "1m 30s"). No errors are thrown: a malformed one is nullopt.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// Rounded down to whole milliseconds; nullopt when malformed or beyond 2^32 s.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Seconds as a person wrote them: "30", "1.5", "0.25".
std::string FormatLimit(std::chrono::milliseconds limit);

}  // namespace testkit
