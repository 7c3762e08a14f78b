#pragma once
// The runner's human-readable report. Not thread-safe: the runner calls it under
// its own lock.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct CaseResult {
  std::string_view name;
  bool passed = false;
  bool ignored = false;
  // Stopped by a signal to the runner: while it ran (`started`), or before it began.
  bool interrupted = false;
  bool started = true;
  std::string message;     // why it failed
  std::string output;      // what it wrote through CaseOutput()
  std::string transcript;  // what its tool runs did; kept for a failed case only
  std::chrono::nanoseconds duration{};
};

class Reporter {
 public:
  Reporter(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

  void Running(size_t count);
  // Names a case before it runs (one thread at a time), so a hang shows where.
  void Started(std::string_view name);
  void Finished(const CaseResult& result);
  void StillRunning(std::string_view name, std::chrono::seconds elapsed);
  // Something a case wrote under --nocapture, or any other interjection.
  void Write(std::string_view text);
  // The failures section and the closing summary, whose last line is
  // "result: N passed, N failed", with ", N interrupted" after a signal named by
  // `signal` (0: none). Messages, transcripts and output have their control
  // characters escaped, so a tool's bytes cannot rewrite the terminal.
  void Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
               int signal = 0);

 private:
  void CloseOpenLine();
  // "---- <title> ----" and `text` escaped for the terminal; nothing when empty.
  void Section(std::string_view title, std::string_view text);
  std::string Coloured(std::string_view text, const char* code) const;

  std::ostream& out_;
  bool colour_;
  std::string_view open_line_;  // the case named by Started() on an unfinished line
};

// Seconds with two decimals, e.g. "1.25s".
std::string FormatSeconds(std::chrono::nanoseconds duration);

}  // namespace testkit
