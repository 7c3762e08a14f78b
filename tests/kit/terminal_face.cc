/*
 * Turns results, tallies and live counts into the text lines of the pretty output, with SGR
 * colours where asked. Finished cases and the summary both go through FaceLine(), which aligns the
 * status word and places the time column. LiveLine() builds its text uncoloured first, measures it
 * with Columns(), and adds colour only when the whole line fits. Utf8Locale() and TerminalWidth()
 * work out values of the kind LiveLine() takes as `utf8` and `width`. The functions share no
 * mutable state.
 */
#include "terminal_face.h"

#include <sys/ioctl.h>

#include <cctype>
#include <charconv>
#include <cstdio>

#include "text.h"

namespace testkit {
namespace {

// Wide enough for the longest fixed word, "INTERRUPTED" with 11 letters, plus one space.
constexpr size_t kWordWidth = 12;

// The first `columns` columns of `text`.
std::string_view FirstColumns(std::string_view text, size_t columns) {
  // Bytes of the form 10xxxxxx continue a character and take no column, so the loop stops only at
  // the first byte of the next character. For "né!" and 2 columns it passes n and both bytes of é,
  // then stops at "!", so a character is not split.
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == columns) break;
  }
  return text.substr(0, i);
}

std::string Counted(size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what);
}

}  // namespace

std::string Paint(std::string_view text, const char* sgr, bool colour) {
  if (!colour) return std::string(text);
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

std::string TimeColumn(std::chrono::nanoseconds duration, bool at_least) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char text[32];
  // The ">" takes one column from the number, so both forms are 11 columns wide: 12 ms gives "[
  // 0.012s]" and 60 s at least gives "[> 60.000s]".
  std::snprintf(text, sizeof text, at_least ? "[>%7.3fs]" : "[%8.3fs]", seconds);
  return text;
}

std::string FaceLine(std::string_view word, const char* sgr, std::string_view time_column,
                     std::string_view name, bool colour, std::string_view rest) {
  // The padding is measured on the bare word, since the escape bytes Paint() adds take no columns.
  // A word of 12 or more bytes gets none; the test of the sizes keeps the unsigned subtraction
  // from wrapping.
  std::string line(kWordWidth > word.size() ? kWordWidth - word.size() : 0, ' ');
  line += Paint(word, sgr, colour) + " " + std::string(time_column) + " " + std::string(name);
  return line + std::string(rest) + "\n";
}

std::string FaceLineOf(const CaseResult& r, bool flaky_fails, unsigned retries, bool colour) {
  if (r.ignored) {
    const std::string why = r.message.empty() ? "" : " (" + EscapeForTerminal(r.message) + ")";
    return FaceLine("SKIP", kFaceSkip, "[         ]", r.name, colour, why);
  }
  std::string word = "FAIL";
  const char* sgr = kFaceFail;
  // The order decides which word wins when several flags are set. A flaky result can also have
  // `passed` set, and an interrupted one `timed_out`, so the more specific flag is tested first.
  // With one earlier attempt and 2 retries the word is "FLAKY 2/3".
  if (r.flaky) {
    word = "FLAKY " + std::to_string(r.earlier.size() + 1) + "/" + std::to_string(retries + 1);
    sgr = flaky_fails ? kFaceFail : kFaceFlaky;
  } else if (r.passed) {
    word = "PASS", sgr = kFacePass;
  } else if (r.interrupted) {
    word = "INTERRUPTED", sgr = kFaceInterrupted;
  } else if (r.timed_out) {
    word = "TIMEOUT", sgr = kFaceTimeout;
  } else if (r.leaked) {
    word = "LEAK", sgr = kFaceLeak;
  }
  return FaceLine(word, sgr, TimeColumn(r.duration), r.name, colour);
}

std::string FaceSummary(const Tally& t, const RunTotals& totals, std::chrono::nanoseconds wall,
                        bool colour) {
  const bool ok = t.failed == 0 && t.not_run == 0 && totals.signal == 0 && totals.faults.empty();
  auto paint = [&](size_t n, std::string_view what, const char* sgr) {
    // A zero count stays uncoloured, so "0 failed" does not stand out in red.
    return n == 0 ? Counted(n, what) : Paint(Counted(n, what), sgr, colour);
  };
  // Cases that were ignored or not run are outside this number: 2 passed, 1 failed and 1 ignored
  // give "3 tests run".
  const size_t run = t.passed + t.failed;
  std::string counts = Counted(run, run == 1 ? "test run" : "tests run") + ": " +
                       paint(t.passed, "passed", kFacePass);
  if (t.flaky_passed != 0) counts += " (" + paint(t.flaky_passed, "flaky", kFaceFlaky) + ")";
  counts += ", " + paint(t.failed, "failed", kFaceFail);
  std::string of_failed;
  // These are parts of the failed count and not additions to it, so they go in brackets after it,
  // as in "3 failed (1 interrupted, 2 flaky)".
  if (t.interrupted != 0) of_failed = paint(t.interrupted, "interrupted", kFaceInterrupted);
  if (t.flaky_failed != 0) {
    of_failed += (of_failed.empty() ? "" : ", ") + paint(t.flaky_failed, "flaky", kFaceFlaky);
  }
  if (!of_failed.empty()) counts += " (" + of_failed + ")";
  if (t.not_run != 0) counts += ", " + paint(t.not_run, "not run", kFaceSkip);
  if (t.ignored != 0) counts += ", " + paint(t.ignored, "ignored", kFaceSkip);
  if (totals.filtered_out != 0) counts += ", " + Counted(totals.filtered_out, "filtered out");
  if (totals.other_shards != 0) counts += ", " + Counted(totals.other_shards, "in other shards");
  if (const std::string named = RunFaultsNamed(totals.faults); !named.empty()) {
    counts += ", " + Paint(named, kFaceFail, colour);
  }
  return FaceLine("Summary", ok ? kFacePass : kFaceFail, TimeColumn(wall), counts, colour);
}

std::string LiveLine(const LiveCounts& c, unsigned width, bool colour, bool utf8) {
  const std::string_view ellipsis = utf8 ? "…" : "...";
  const size_t ellipsis_columns = utf8 ? 1 : 3;
  // Two columns spare for the "^C" a terminal echoes at the cursor: wrapped onto
  // the next line it would move the cursor off the line to erase.
  const size_t limit = width > 3 ? width - 3 : 0;
  const std::string head = std::string(kWordWidth - 7, ' ');
  const std::string time = " " + TimeColumn(c.elapsed) + " ";
  const std::string done = std::to_string(c.done) + "/" + std::to_string(c.total) + " done, ";
  const std::string failed = Counted(c.failed, "failed");
  const std::string running = ", " + Counted(c.running, "running");
  std::string tail;
  // The 7 is the width of "Running", as in `head`. For 3/24 done, 1 failed, 2 running at 3.210 s
  // the sum is 5 + 7 + 13 + 11 + 8 + 11 = 55 columns.
  const size_t fixed = Columns(head) + 7 + Columns(time + done + failed + running);
  if (!c.longest.empty()) {
    const std::string around = ", longest: " + std::string(" ") + FormatSeconds(c.longest_time);
    // The room left for the name, 0 when nothing is left. At width 110 the limit is 107, and with
    // 55 fixed columns and 17 around the name 35 remain, so a 36-column name keeps 34 and gets
    // "…". If the room holds no more than the ellipsis, the whole "longest" part is dropped.
    const size_t room = limit > fixed + Columns(around) ? limit - fixed - Columns(around) : 0;
    std::string name(c.longest);
    if (Columns(name) > room) {
      name = room > ellipsis_columns
                 ? std::string(FirstColumns(name, room - ellipsis_columns)) + std::string(ellipsis)
                 : "";
    }
    if (!name.empty()) tail = ", longest: " + name + " " + FormatSeconds(c.longest_time);
  }
  const std::string plain = head + "Running" + time + done + failed + running + tail;
  // Reached when even the part without the name is too wide. The cut is made on the uncoloured
  // text, so it cannot fall inside an escape sequence or lose the reset at the end.
  if (Columns(plain) > limit) {
    if (limit < ellipsis_columns) return "";
    return std::string(FirstColumns(plain, limit - ellipsis_columns)) + std::string(ellipsis);
  }
  return head + Paint("Running", kFacePass, colour) + time + done +
         (c.failed != 0 ? Paint(failed, kFaceFail, colour) : failed) + running + tail;
}

bool Utf8Locale(const char* lc_all, const char* lc_ctype, const char* lang) {
  std::string name;
  for (const char* value : {lc_all, lc_ctype, lang}) {
    // An empty variable counts as unset, so the search goes on to the next one.
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
}

size_t Columns(std::string_view text) {
  size_t columns = 0;
  for (char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return columns;
}

unsigned TerminalWidth(int fd, const char* columns) {
  winsize size{};
  // A terminal may report 0 columns when its size is unknown; that falls through to the variable.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  unsigned n = 0;
  if (columns != nullptr) {
    const std::string_view text(columns);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text has to be a positive number that fits: "100" is taken, while "100x", "0" and
    // an overflowing value lead to 80.
    if (error == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return 80;
}

}  // namespace testkit
