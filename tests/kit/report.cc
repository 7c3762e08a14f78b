#include "report.h"

#include <cstdio>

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
  if (open_line_ != result.name) {
    CloseOpenLine();
    out_ << "test " << result.name << " ... ";
  }
  open_line_ = {};
  if (result.ignored) {
    out_ << Coloured("ignored", kYellow) << '\n';
  } else {
    out_ << (result.passed ? Coloured("ok", kGreen) : Coloured("FAILED", kRed)) << " ("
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

void Reporter::Summary(const std::vector<CaseResult>& results, std::chrono::nanoseconds wall) {
  CloseOpenLine();
  size_t passed = 0, failed = 0;
  for (const CaseResult& r : results) {
    if (!r.ignored) ++(r.passed ? passed : failed);
  }
  if (failed > 0) {
    out_ << "\nfailures:\n";
    for (const CaseResult& r : results) {
      if (r.ignored || r.passed) continue;
      out_ << "\n---- " << r.name << " ----\n" << r.message;
      if (r.message.empty() || r.message.back() != '\n') out_ << '\n';
      if (!r.output.empty()) {
        out_ << "---- " << r.name << " output ----\n" << r.output;
        if (r.output.back() != '\n') out_ << '\n';
      }
    }
    out_ << "\nfailures:\n";
    for (const CaseResult& r : results) {
      if (!r.ignored && !r.passed) out_ << "    " << r.name << '\n';
    }
  }
  out_ << "\nfinished in " << FormatSeconds(wall) << '\n';
  out_ << "result: " << passed << " passed, " << failed << " failed\n";
  out_.flush();
}

}  // namespace testkit
