#pragma once
// How pretty output looks on a terminal with colour: a line per finished case with
// its status word right-aligned and its time in a column of fixed width
// ("        PASS [   0.012s] native_setup"), a summary line, and the one-line live
// status drawn at the bottom while cases run. Pure formatting, no errors.

#include <chrono>
#include <string>
#include <string_view>

#include "case_result.h"

namespace testkit {

// SGR parameters of each status word.
inline constexpr const char* kFacePass = "1;32";
inline constexpr const char* kFaceFail = "1;31";
inline constexpr const char* kFaceTimeout = "1;91";
inline constexpr const char* kFaceLeak = "1;36";
inline constexpr const char* kFaceInterrupted = "1;94";
inline constexpr const char* kFaceFlaky = "1;35";
inline constexpr const char* kFaceSlow = "1;33";
inline constexpr const char* kFaceSkip = "33";

// `text` in SGR colour `sgr` when `colour`.
std::string Paint(std::string_view text, const char* sgr, bool colour);

// "[   0.012s]", the duration column; "[>  1.000s]" for a case still running.
std::string TimeColumn(std::chrono::nanoseconds duration, bool at_least = false);

// "<word right-aligned in 12> <time column> <name><rest>\n".
std::string FaceLine(std::string_view word, const char* sgr, std::string_view time_column,
                     std::string_view name, bool colour, std::string_view rest = {});

// The line of a finished case (FLAKY counting its attempts of `retries` + 1).
std::string FaceLineOf(const CaseResult& result, bool flaky_fails, unsigned retries,
                       bool colour);

// "     Summary [   2.345s] 3 tests run: 2 passed (1 flaky), 1 failed, 1 ignored\n",
// red and ending with "run failed: <kinds>" when something failed the run itself.
std::string FaceSummary(const Tally& tally, const RunTotals& totals,
                        std::chrono::nanoseconds wall, bool colour);

// What the live line shows.
struct LiveCounts {
  size_t done = 0, total = 0, failed = 0, running = 0;
  std::chrono::nanoseconds elapsed{};  // since the round began
  std::string_view longest;            // the case running longest, if any
  std::chrono::nanoseconds longest_time{};
};
// At most `width` - 3 columns, so the terminal never wraps it, not even with the
// "^C" it echoes after it; the longest case's name is cut with "…" first ("..."
// without `utf8`, for a terminal whose locale is not UTF-8).
std::string LiveLine(const LiveCounts& counts, unsigned width, bool colour, bool utf8 = true);

// True when the locale of `lc_all`, `lc_ctype` and `lang` (the first set one
// decides) takes UTF-8; C and POSIX, the locale of none set, do not.
bool Utf8Locale(const char* lc_all, const char* lc_ctype, const char* lang);

// The columns `text` takes (a column per UTF-8 character).
size_t Columns(std::string_view text);

// The width of the terminal on `fd`; else $COLUMNS (`columns`); else 80.
unsigned TerminalWidth(int fd, const char* columns);

}  // namespace testkit
