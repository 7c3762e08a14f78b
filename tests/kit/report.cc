/*
 * Turns the events of a test run into text for an OutputWriter, in one of four shapes: JSON
 * events, aligned terminal lines, plain "test name ... ok" lines, or one character per case. A
 * round goes Running(), then Started() and Finished() for its cases, then RoundEnded(); Summary()
 * comes once after the last round and prints the details and totals. The plain shape may leave a
 * line unfinished between Started() and Finished(), and open_line_ remembers whose it is so that
 * other text can end it first. The live status line exists only for the aligned shape and is gone
 * once Summary() begins.
 */
#include "report.h"

#include <algorithm>

#include "duration.h"
#include "exit_status.h"
#include "json_events.h"
#include "terminal_face.h"
#include "text.h"

namespace testkit {
namespace {
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";

// This and the next two share one signature so that Details() can take any of them as its filter.
bool Failed(const CaseResult& r, bool flaky_fails) {
  return OutcomeOf(r, flaky_fails) == Outcome::kFailed;
}
// A flaky case belongs here only while flakiness is tolerated; with flaky_fails set this section
// stays empty.
bool FlakyPass(const CaseResult& r, bool flaky_fails) {
  return r.flaky && !flaky_fails;
}
bool CleanPassWithOutput(const CaseResult& r, bool flaky_fails) {
  return OutcomeOf(r, flaky_fails) == Outcome::kPassed && !r.flaky &&
         (!r.output.empty() || !r.transcript.empty());
}

std::string Counted(size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what);
}

}  // namespace

// Parentheses hold subsets of the count before them, and zero counts other than passed and failed
// are left out. With 5 passed of which 1 flaky, 2 failed of which 1 interrupted, and 3 ignored,
// the line reads "result: 5 passed (1 flaky), 2 failed (1 interrupted), 3 ignored".
std::string ResultLine(const Tally& t, const RunTotals& totals, bool colour) {
  std::string line = "result: " + Counted(t.passed, "passed");
  if (t.flaky_passed != 0) line += " (" + Counted(t.flaky_passed, "flaky") + ")";
  line += ", " + Counted(t.failed, "failed");
  std::vector<std::string> of_failed;
  if (t.interrupted != 0) of_failed.push_back(Counted(t.interrupted, "interrupted"));
  if (t.flaky_failed != 0) of_failed.push_back(Counted(t.flaky_failed, "flaky"));
  // The first item opens the parenthesis and later ones follow a comma; the closing one is added
  // below only if there was an item.
  for (size_t i = 0; i < of_failed.size(); ++i) line += (i == 0 ? " (" : ", ") + of_failed[i];
  if (!of_failed.empty()) line += ")";
  if (t.not_run != 0) line += ", " + Counted(t.not_run, "not run");
  if (t.ignored != 0) line += ", " + Counted(t.ignored, "ignored");
  if (totals.filtered_out != 0) line += ", " + Counted(totals.filtered_out, "filtered out");
  if (totals.other_shards != 0) line += ", " + Counted(totals.other_shards, "in other shards");
  if (const std::string named = RunFaultsNamed(totals.faults); !named.empty()) {
    line += ", " + (colour ? kRed + named + "\x1b[0m" : named);
  }
  return line;
}

Reporter::Reporter(OutputWriter& writer, ReportStyle style)
    : writer_(writer), style_(std::move(style)) {
  // Reads style_ and not the parameter, which has already been moved from.
  if (style_.face && style_.live_width) {
    live_ = std::make_unique<LiveStatus>(writer_, style_.live_width, style_.colour, style_.utf8);
  }
}

std::string Reporter::Coloured(std::string_view text, const char* code) const {
  if (!style_.colour) return std::string(text);
  return std::string(code) + std::string(text) + "\x1b[0m";
}

void Reporter::Out(std::string text) {
  writer_.Write(OutputWriter::Stream::kOut, std::move(text));
}

// An empty open_line_ means no "test name ... " is pending, so calling this twice adds one line
// feed at most.
void Reporter::CloseOpenLine() {
  if (open_line_.empty()) return;
  Out("\n");
  open_line_ = {};
}

void Reporter::Running(size_t count) {
  if (style_.format == ReportFormat::kJson) {
    Out(JsonSuiteStarted(count, style_.shuffle_seed) + '\n');
  } else if (style_.face) {
    Out("\n" + std::string(4, ' ') + Paint("Starting", kFacePass, style_.colour) + " " +
        std::to_string(count) + (count == 1 ? " test" : " tests") + '\n');
    // Begins after the heading is handed over, so the heading comes out above the live line.
    if (live_) live_->Begin(count);
  } else {
    Out("\nrunning " + std::to_string(count) + (count == 1 ? " test" : " tests") + '\n');
  }
}

void Reporter::Started(std::string_view name) {
  if (style_.format == ReportFormat::kJson) {
    Out(JsonTestStarted(name) + '\n');
    return;
  }
  if (style_.face) {
    if (live_) live_->Started(name);
    return;
  }
  // Only the plain shape names a case in advance, and only when cases run one at a time; otherwise
  // Finished() writes the whole line.
  if (style_.format != ReportFormat::kPretty || !style_.names_first) return;
  CloseOpenLine();
  Out("test " + std::string(name) + " ... ");
  // Keeps a view, not a copy: the name's storage must last until Finished() or CloseOpenLine()
  // clears it.
  open_line_ = name;
}

void Reporter::Finished(const CaseResult& result) {
  if (style_.format == ReportFormat::kJson) {
    // libtest's pairs: a case that never began still gets its start and its end.
    if (!result.started) Out(JsonTestStarted(result.name) + '\n');
    Out(JsonTestFinished(result, style_.show_output, style_.flaky_fails) + '\n');
    return;
  }
  const bool fails = Failed(result, style_.flaky_fails);
  // Told before the check below, so the live status also hears of cases that never started.
  if (live_) live_->Ended(result.name, fails);
  if (!result.started) return;  // never ran: counted in the summary only
  if (style_.face) {
    Out(FaceLineOf(result, style_.flaky_fails, style_.retries, style_.colour));
    return;
  }
  if (style_.format == ReportFormat::kTerse) {
    // No line feed follows the character; Summary() starts with one to end the row.
    Out(result.ignored ? Coloured("i", kYellow)
        : fails        ? Coloured("F", kRed)
                       : Coloured(".", kGreen));
    return;
  }
  std::string line;
  // If this case's line is still open, only the verdict is appended. If Write() or StillRunning()
  // closed it meanwhile, the name is written again, so the verdict never stands alone.
  if (open_line_ != result.name) {
    CloseOpenLine();
    line = "test " + std::string(result.name) + " ... ";
  }
  open_line_ = {};
  if (result.ignored) {
    line += Coloured("ignored", kYellow) +
            (result.message.empty() ? "" : ", " + EscapeForTerminal(result.message)) + '\n';
  } else {
    // Flaky is tested first, so such a case reads FLAKY whether or not it fails the run; the
    // colour, red or yellow, tells which.
    const char* verdict = result.flaky         ? "FLAKY"
                          : result.passed      ? "ok"
                          : result.interrupted ? "INTERRUPTED"
                                               : "FAILED";
    line += Coloured(verdict, fails          ? kRed
                              : result.flaky ? kYellow
                                             : kGreen) +
            " (" + FormatSeconds(result.duration) + ")\n";
  }
  Out(std::move(line));
}

void Reporter::StillRunning(std::string_view name, std::chrono::milliseconds elapsed,
                            int notice) {
  if (style_.format == ReportFormat::kJson) {
    // As libtest: once, when the case first passes the mark.
    if (notice == 1) Out(JsonTestTimeout(name) + '\n');
    return;
  }
  if (style_.face) {
    Out(FaceLine("SLOW", kFaceSlow, TimeColumn(elapsed, true), name, style_.colour));
    return;
  }
  CloseOpenLine();
  // The terse row is not tracked by open_line_, so its line feed is added here.
  Out(std::string(style_.format == ReportFormat::kTerse ? "\n" : "") + "test " +
      std::string(name) + " has been running for over " + FormatLimit(elapsed) + " seconds\n");
}

void Reporter::Write(std::string_view text) {
  CloseOpenLine();
  Out(std::string(text));
}

void Reporter::Section(std::string& out, std::string_view title, std::string_view text) const {
  if (text.empty()) return;
  out += "---- " + std::string(title) + " ----\n" + EscapeForTerminal(text);
  if (text.back() != '\n') out += '\n';
}

// Makes two passes under the same heading: first the full text of each chosen case, then a bare
// list of their names. Writes nothing, not even the heading, when no case matches.
void Reporter::Details(std::string& out, const std::vector<CaseResult>& results,
                       bool (*which)(const CaseResult&, bool), std::string_view heading) const {
  const bool flaky_fails = style_.flaky_fails;
  auto chosen = [&](const CaseResult& r) { return which(r, flaky_fails); };
  if (std::none_of(results.begin(), results.end(), chosen)) return;
  out += "\n" + std::string(heading) + ":\n";
  for (const CaseResult& r : results) {
    if (!chosen(r)) continue;
    out += '\n';
    const std::string name(r.name);
    // Every attempt in order, each with its message and what it did.
    const size_t attempts = r.earlier.size() + 1;
    for (size_t i = 0; i < r.earlier.size(); ++i) {
      const std::string title = name + " attempt " + std::to_string(i + 1);
      Section(out, title, r.earlier[i].message);
      Section(out, title + " output", r.earlier[i].output);
      Section(out, title + " transcript", r.earlier[i].transcript);
    }
    // With two earlier attempts the sections are titled "attempt 1", "attempt 2" and, for the
    // final result, "attempt 3"; a case that ran once goes by its name alone.
    const std::string last = attempts > 1 ? name + " attempt " + std::to_string(attempts) : name;
    if (Failed(r, flaky_fails)) {
      const std::string message = VerdictMessage(r, flaky_fails);
      // Section() drops empty text, so a lone line feed keeps the title of a failed case that has
      // no message.
      Section(out, last, message.empty() ? std::string("\n") : message);
    }
    Section(out, last + " output", r.output);
    Section(out, last + " transcript", r.transcript);
  }
  out += "\n" + std::string(heading) + ":\n";
  for (const CaseResult& r : results) {
    if (chosen(r)) out += "    " + std::string(r.name) + '\n';
  }
}

void Reporter::RoundEnded(const std::vector<CaseResult>& round, std::chrono::nanoseconds wall,
                          const RunTotals& totals) {
  // Ended but kept, since Running() may begin it again for another round.
  if (live_) live_->End();
  if (style_.format != ReportFormat::kJson) return;
  Out(JsonSuiteFinished(Count(round, style_.flaky_fails), totals, wall) + '\n');
}

void Reporter::Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
                       const RunTotals& totals) {
  // Destroyed before any closing text is written, and for good: later calls find live_ null and
  // skip it.
  live_.reset();
  if (style_.format == ReportFormat::kJson) return;
  CloseOpenLine();
  std::string out;
  if (style_.format == ReportFormat::kTerse) out += '\n';
  if (style_.show_output) Details(out, results, CleanPassWithOutput, "successes");
  Details(out, results, FlakyPass, "flaky");
  Details(out, results, Failed, "failures");
  if (totals.signal != 0) out += "\ninterrupted by " + SignalName(totals.signal) + '\n';
  if (!totals.faults.empty()) out += '\n';
  for (const RunFault& f : totals.faults) out += EscapeForTerminal(f.message) + '\n';
  if (style_.face) {
    FaceClosing(out, results, wall, totals);
  } else {
    out += "\nfinished in " + FormatSeconds(wall) + '\n';
    out += ResultLine(Count(results, style_.flaky_fails), totals, style_.colour) + '\n';
  }
  writer_.WriteFinal(OutputWriter::Stream::kOut, std::move(out));
}

// As nextest closes: a summary line, then the line of each case that failed.
void Reporter::FaceClosing(std::string& out, const std::vector<CaseResult>& results,
                           std::chrono::nanoseconds wall, const RunTotals& totals) const {
  out += style_.utf8 ? "────────────\n" : "------------\n";
  out += FaceSummary(Count(results, style_.flaky_fails), totals, wall, style_.colour);
  for (const CaseResult& r : results) {
    // Cases that never started get no line here, just as Finished() gives them none; they show in
    // the counts only.
    if (r.started && Failed(r, style_.flaky_fails)) {
      out += FaceLineOf(r, style_.flaky_fails, style_.retries, style_.colour);
    }
  }
}

}  // namespace testkit
