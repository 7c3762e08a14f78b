#pragma once
// The runner's console and JSON report: human-readable (pretty, or terse with a
// character per case) or libtest's JSON events, one object per line. It formats
// and hands text to an OutputWriter, so it never blocks. Not thread-safe: the
// runner calls it under its own lock. No errors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_result.h"
#include "live_status.h"
#include "output_writer.h"
#include "runner_options.h"

namespace testkit {

struct ReportStyle {
  ReportFormat format = ReportFormat::kPretty;
  bool colour = false;
  // Pretty output on a terminal: aligned status lines and a summary line
  // (terminal_face.h) in place of libtest's lines.
  bool face = false;
  // With the face: the terminal's width, asked at each redraw of the live line
  // (0: draw none now); empty for no live line.
  std::function<unsigned()> live_width;
  // The terminal takes UTF-8 (the locale says so): "─" and "…", else "-" and "...".
  bool utf8 = true;
  bool names_first = false;  // one case at a time: name each before it runs
  bool show_output = false;
  bool flaky_fails = false;
  unsigned retries = 0;
  std::optional<std::uint64_t> shuffle_seed;
};

class Reporter {
 public:
  Reporter(OutputWriter& writer, ReportStyle style);

  // A round begins with `count` cases.
  void Running(size_t count);
  // Every case, as it begins.
  void Started(std::string_view name);
  // Every case of the round, run or not, once its outcome is known.
  void Finished(const CaseResult& result);
  // A case passed the slow mark for the `notice`-th time.
  void StillRunning(std::string_view name, std::chrono::milliseconds elapsed, int notice);
  // Something a case wrote under --nocapture, or any other interjection.
  void Write(std::string_view text);
  // A round ended: JSON's suite event, whose counts add up to the round's test_count;
  // "failed" when `totals.faults` failed the run.
  void RoundEnded(const std::vector<CaseResult>& round, std::chrono::nanoseconds wall,
                  const RunTotals& totals);
  // The console's failures section and closing summary over every round, whose
  // last line is "result: N passed, N failed" with the subsets and the cases not
  // run, ignored, filtered out or in other shards where they apply. Messages,
  // transcripts and output have their control characters escaped, so a tool's
  // bytes cannot rewrite the terminal. Before the closing lines come the
  // messages of `totals.faults`, what failed the run itself; the closing line
  // names their kinds, in red. Nothing for JSON.
  void Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
               const RunTotals& totals);

 private:
  void Out(std::string text);
  void CloseOpenLine();
  // "---- <title> ----" and `text` escaped for the terminal; nothing when empty.
  void Section(std::string& out, std::string_view title, std::string_view text) const;
  void Details(std::string& out, const std::vector<CaseResult>& results,
               bool (*which)(const CaseResult&, bool), std::string_view heading) const;
  std::string Coloured(std::string_view text, const char* code) const;
  void FaceClosing(std::string& out, const std::vector<CaseResult>& results,
                   std::chrono::nanoseconds wall, const RunTotals& totals) const;

  OutputWriter& writer_;
  ReportStyle style_;
  std::string_view open_line_;  // the case named by Started() on an unfinished line
  std::unique_ptr<LiveStatus> live_;  // only while a terminal shows it
};

// The summary's closing line, "result: ..." without its line feed, ending with
// "run failed: <kinds>" (red with `colour`) when something failed the run itself.
std::string ResultLine(const Tally& tally, const RunTotals& totals, bool colour = false);

}  // namespace testkit
