#include "report.h"

#include <algorithm>
#include <cstdio>

#include "child_process.h"
#include "json_events.h"
#include "text.h"

namespace testkit {
namespace {
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";

bool Failed(const CaseResult& r) {
  return !r.ignored && !r.passed && r.started;
}
bool Flaky(const CaseResult& r) {
  return r.flaky;
}
bool Succeeded(const CaseResult& r) {
  return r.passed && !r.ignored;
}

}  // namespace

Tally Count(const std::vector<CaseResult>& results, bool flaky_fails) {
  Tally t;
  for (const CaseResult& r : results) {
    if (r.ignored) {
      ++t.ignored;
    } else if (r.interrupted) {
      ++t.interrupted;
    } else if (!r.started) {
      ++t.not_run;
    } else if (r.flaky) {
      ++t.flaky;
      ++(flaky_fails ? t.failed : t.passed);
    } else {
      ++(r.passed ? t.passed : t.failed);
    }
  }
  return t;
}

bool Passed(const CaseResult& r, bool flaky_fails) {
  if (r.ignored) return true;
  return r.passed && r.started && !r.interrupted && !(r.flaky && flaky_fails);
}

std::string FormatSeconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fs", std::chrono::duration<double>(duration).count());
  return text;
}

std::string Reporter::Coloured(std::string_view text, const char* code) const {
  if (!style_.colour) return std::string(text);
  return std::string(code) + std::string(text) + "\x1b[0m";
}

void Reporter::CloseOpenLine() {
  if (open_line_.empty()) return;
  out_ << '\n';
  open_line_ = {};
}

void Reporter::Running(size_t count) {
  if (style_.format == ReportFormat::kJson) {
    out_ << JsonSuiteStarted(count) << '\n';
  } else {
    out_ << "\nrunning " << count << (count == 1 ? " test" : " tests") << '\n';
  }
  out_.flush();
}

void Reporter::Started(std::string_view name) {
  if (style_.format == ReportFormat::kJson) {
    out_ << JsonTestStarted(name) << '\n';
    out_.flush();
    return;
  }
  if (style_.format != ReportFormat::kPretty || !style_.names_first) return;
  CloseOpenLine();
  out_ << "test " << name << " ... ";
  out_.flush();
  open_line_ = name;
}

void Reporter::Finished(const CaseResult& result) {
  if (!result.started) return;  // never ran: counted in the summary only
  if (style_.format == ReportFormat::kJson) {
    out_ << JsonTestFinished(result, style_.show_output) << '\n';
    out_.flush();
    return;
  }
  const bool fails = !result.passed || (result.flaky && style_.flaky_fails);
  if (style_.format == ReportFormat::kTerse) {
    out_ << (result.ignored ? Coloured("i", kYellow)
             : fails        ? Coloured("F", kRed)
                            : Coloured(".", kGreen));
    out_.flush();
    return;
  }
  if (open_line_ != result.name) {
    CloseOpenLine();
    out_ << "test " << result.name << " ... ";
  }
  open_line_ = {};
  if (result.ignored) {
    out_ << Coloured("ignored", kYellow)
         << (result.message.empty() ? "" : ", " + EscapeForTerminal(result.message)) << '\n';
  } else {
    const char* verdict = result.flaky         ? "FLAKY"
                          : result.passed      ? "ok"
                          : result.interrupted ? "INTERRUPTED"
                                               : "FAILED";
    out_ << Coloured(verdict, fails          ? kRed
                              : result.flaky ? kYellow
                                             : kGreen)
         << " (" << FormatSeconds(result.duration) << ")\n";
  }
  out_.flush();
}

void Reporter::StillRunning(std::string_view name, std::chrono::seconds elapsed) {
  if (style_.format == ReportFormat::kJson) return;
  CloseOpenLine();
  if (style_.format == ReportFormat::kTerse) out_ << '\n';
  out_ << "test " << name << " has been running for over " << elapsed.count() << " seconds\n";
  out_.flush();
}

void Reporter::Write(std::string_view text) {
  CloseOpenLine();
  out_ << text;
  out_.flush();
}

void Reporter::Section(std::string_view title, std::string_view text) {
  if (text.empty()) return;
  out_ << "---- " << title << " ----\n" << EscapeForTerminal(text);
  if (text.back() != '\n') out_ << '\n';
}

void Reporter::Details(const std::vector<CaseResult>& results, bool (*which)(const CaseResult&),
                       std::string_view heading) {
  if (std::none_of(results.begin(), results.end(), which)) return;
  out_ << '\n' << heading << ":\n";
  for (const CaseResult& r : results) {
    if (!which(r)) continue;
    out_ << '\n';
    const std::string name(r.name);
    if (Failed(r)) Section(name, r.message.empty() ? std::string("\n") : r.message);
    for (size_t i = 0; i < r.failed_attempts.size(); ++i) {
      Section(name + " attempt " + std::to_string(i + 1), r.failed_attempts[i]);
    }
    Section(name + " output", r.output);
    Section(name + " transcript", r.transcript);
  }
  out_ << '\n' << heading << ":\n";
  for (const CaseResult& r : results) {
    if (which(r)) out_ << "    " << r.name << '\n';
  }
}

void Reporter::Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
                       int signal, size_t filtered_out,
                       const std::vector<std::string>& left_behind) {
  CloseOpenLine();
  const Tally t = Count(results, style_.flaky_fails);
  if (style_.format == ReportFormat::kJson) {
    out_ << JsonSuiteFinished(t, filtered_out, wall) << '\n';
    out_.flush();
    return;
  }
  if (style_.format == ReportFormat::kTerse) out_ << '\n';
  if (style_.show_output) {
    Details(
        results,
        [](const CaseResult& r) {
          return Succeeded(r) && !r.flaky && (!r.output.empty() || !r.transcript.empty());
        },
        "successes");
  }
  Details(results, Flaky, "flaky");
  Details(results, Failed, "failures");
  if (signal != 0) out_ << "\ninterrupted by " << SignalName(signal) << '\n';
  if (!left_behind.empty()) out_ << '\n';
  for (const std::string& line : left_behind) out_ << EscapeForTerminal(line) << '\n';
  out_ << "\nfinished in " << FormatSeconds(wall) << '\n';
  out_ << "result: " << t.passed << " passed, " << t.failed << " failed";
  if (t.flaky != 0) out_ << ", " << t.flaky << " flaky";
  if (signal != 0) out_ << ", " << t.interrupted << " interrupted";
  if (t.not_run != 0) out_ << ", " << t.not_run << " not run";
  if (filtered_out != 0) out_ << ", " << filtered_out << " filtered out";
  out_ << '\n';
  out_.flush();
}

}  // namespace testkit
