#include "report.h"

#include <algorithm>
#include <cstdio>

#include "child_process.h"
#include "text.h"

namespace testkit {
namespace {
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";
}  // namespace

std::string FormatSeconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fs", std::chrono::duration<double>(duration).count());
  return text;
}

std::string Reporter::Coloured(std::string_view text, const char* code) const {
  if (!colour_) return std::string(text);
  return std::string(code) + std::string(text) + "\x1b[0m";
}

void Reporter::CloseOpenLine() {
  if (open_line_.empty()) return;
  out_ << '\n';
  open_line_ = {};
}

void Reporter::Running(size_t count) {
  out_ << "\nrunning " << count << (count == 1 ? " test" : " tests") << '\n';
  out_.flush();
}

void Reporter::Started(std::string_view name) {
  CloseOpenLine();
  out_ << "test " << name << " ... ";
  out_.flush();
  open_line_ = name;
}

void Reporter::Finished(const CaseResult& result) {
  if (!result.started) return;  // never ran: counted in the summary only
  if (open_line_ != result.name) {
    CloseOpenLine();
    out_ << "test " << result.name << " ... ";
  }
  open_line_ = {};
  if (result.ignored) {
    out_ << Coloured("ignored", kYellow) << '\n';
  } else {
    const char* verdict = result.passed ? "ok" : result.interrupted ? "INTERRUPTED" : "FAILED";
    out_ << Coloured(verdict, result.passed ? kGreen : kRed) << " ("
         << FormatSeconds(result.duration) << ")\n";
  }
  out_.flush();
}

void Reporter::StillRunning(std::string_view name, std::chrono::seconds elapsed) {
  CloseOpenLine();
  out_ << "test " << name << " has been running for over " << elapsed.count() << " seconds\n";
  out_.flush();
}

void Reporter::Write(std::string_view text) {
  CloseOpenLine();
  out_ << text;
  out_.flush();
}

namespace {

bool Failed(const CaseResult& r) {
  return !r.ignored && !r.passed && r.started;
}

}  // namespace

void Reporter::Section(std::string_view title, std::string_view text) {
  if (text.empty()) return;
  out_ << "---- " << title << " ----\n" << EscapeForTerminal(text);
  if (text.back() != '\n') out_ << '\n';
}

void Reporter::Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
                       int signal) {
  CloseOpenLine();
  size_t passed = 0, failed = 0, interrupted = 0;
  for (const CaseResult& r : results) {
    if (r.ignored) continue;
    if (r.interrupted) {
      ++interrupted;
    } else {
      ++(r.passed ? passed : failed);
    }
  }
  if (std::any_of(results.begin(), results.end(), Failed)) {
    out_ << "\nfailures:\n";
    for (const CaseResult& r : results) {
      if (!Failed(r)) continue;
      out_ << "\n";
      Section(std::string(r.name), r.message.empty() ? std::string("\n") : r.message);
      Section(std::string(r.name) + " output", r.output);
      Section(std::string(r.name) + " transcript", r.transcript);
    }
    out_ << "\nfailures:\n";
    for (const CaseResult& r : results) {
      if (Failed(r)) out_ << "    " << r.name << '\n';
    }
  }
  if (signal != 0) out_ << "\ninterrupted by " << SignalName(signal) << '\n';
  out_ << "\nfinished in " << FormatSeconds(wall) << '\n';
  out_ << "result: " << passed << " passed, " << failed << " failed";
  if (signal != 0) out_ << ", " << interrupted << " interrupted";
  out_ << '\n';
  out_.flush();
}

}  // namespace testkit
