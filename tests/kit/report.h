#pragma once
// The runner's report: human-readable (pretty, or terse with a character per case)
// or libtest's JSON events, one object per line. Not thread-safe: the runner calls
// it under its own lock.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runner_options.h"

namespace testkit {

struct CaseResult {
  std::string_view name;
  bool passed = false;
  bool ignored = false;
  // Stopped by a signal to the runner: while it ran (`started`), or before it began.
  bool interrupted = false;
  // False for a case that never began: interrupted, or left after --fail-fast.
  bool started = true;
  // Passed on a retry; the messages of the attempts that failed first.
  bool flaky = false;
  std::vector<std::string> failed_attempts;
  std::string message;     // why it failed, or why it did not run or was ignored
  std::string output;      // what it wrote through CaseOutput()
  std::string transcript;  // what its tool runs did; kept for a failed case (or --show-output)
  std::chrono::nanoseconds duration{};
};

// How many results fall in each class; a flaky case counts as failed under `flaky_fails`.
struct Tally {
  size_t passed = 0, failed = 0, ignored = 0, interrupted = 0, not_run = 0, flaky = 0;
};
Tally Count(const std::vector<CaseResult>& results, bool flaky_fails);
// True when the run passes: nothing failed and nothing was interrupted or left out.
bool Passed(const CaseResult& result, bool flaky_fails);

struct ReportStyle {
  ReportFormat format = ReportFormat::kPretty;
  bool colour = false;
  bool names_first = false;  // one case at a time: name each before it runs
  bool show_output = false;
  bool flaky_fails = false;
};

class Reporter {
 public:
  Reporter(std::ostream& out, ReportStyle style) : out_(out), style_(style) {}

  void Running(size_t count);
  // Every case, as it begins.
  void Started(std::string_view name);
  void Finished(const CaseResult& result);
  void StillRunning(std::string_view name, std::chrono::seconds elapsed);
  // Something a case wrote under --nocapture, or any other interjection.
  void Write(std::string_view text);
  // The failures section and the closing summary, whose last line is
  // "result: N passed, N failed", followed by ", N flaky", ", N interrupted" (after
  // a signal named by `signal`, 0: none), ", N not run" and ", N filtered out"
  // where they apply. Messages, transcripts and output have their control
  // characters escaped, so a tool's bytes cannot rewrite the terminal. Before the
  // closing lines come `left_behind`, what the run left that no case answered for.
  void Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
               int signal = 0, size_t filtered_out = 0,
               const std::vector<std::string>& left_behind = {});

 private:
  void CloseOpenLine();
  // "---- <title> ----" and `text` escaped for the terminal; nothing when empty.
  void Section(std::string_view title, std::string_view text);
  void Details(const std::vector<CaseResult>& results, bool (*which)(const CaseResult&),
               std::string_view heading);
  std::string Coloured(std::string_view text, const char* code) const;

  std::ostream& out_;
  ReportStyle style_;
  std::string_view open_line_;  // the case named by Started() on an unfinished line
};

// Seconds with two decimals, e.g. "1.25s".
std::string FormatSeconds(std::chrono::nanoseconds duration);

}  // namespace testkit
