#pragma once
// For the runner's table tests: a run of cases against string streams, as a pipe
// or as a colour terminal 100 columns wide, the readers of what it wrote, and the
// case functions the tables share.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "child_process.h"
#include "containment.h"
#include "interruption.h"
#include "runner.h"
#include "runner_io.h"

namespace testkit::outcome_test {

struct Report {
  int status;
  std::string out;
  std::string err;
};

struct Setting {
  std::vector<std::string> args;
  bool face = false;  // a terminal 100 columns wide, in colour
  StopRequest* stop = nullptr;
  std::filesystem::path rerun_record = {};
  std::string program = "/build/suite";
  const Containment* containment = nullptr;
};

inline Report RunWith(const Setting& s, std::span<const CaseRecord> cases) {
  std::vector<std::string> args = s.args;
  args.insert(args.begin(), s.program);
  std::ostringstream out, err;
  // A terminal that can show colour and the live line, in a UTF-8 locale.
  RunnerIo io{OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), s.face,
              [](const char* name) -> const char* {
                const std::string_view n(name);
                return n == "TERM" ? "xterm-256color" : n == "LANG" ? "C.UTF-8" : nullptr;
              }};
  io.stop = s.stop;
  io.rerun_record = s.rerun_record;
  io.containment = s.containment;
  if (s.face) io.terminal_width = [] { return 100u; };
  const int status = RunCasesWith(args, cases, io);
  return {status, out.str(), err.str()};
}

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text without the live line: its drawings and its erasures.
inline std::string WithoutLiveLine(const std::string& text) {
  return std::regex_replace(text, std::regex("\r[^\r\n]*\x1b\\[K|\r\x1b\\[2K"), "");
}

// ...and without colours.
inline std::string Plain(const std::string& text) {
  return std::regex_replace(WithoutLiveLine(text), std::regex("\x1b\\[[0-9;]*m"), "");
}

inline std::string Attribute(const std::string& element, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(element, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "?";
  return m[1];
}

// "tests,failures,skipped" of the first element that opens with `tag`.
inline std::string JunitCounts(const std::string& xml, const std::string& tag, size_t from = 0) {
  const size_t at = xml.find("<" + tag + " ", from);
  if (at == std::string::npos) return "none";
  const std::string element = xml.substr(at, xml.find('>', at) - at);
  return Attribute(element, "tests") + "," + Attribute(element, "failures") + "," +
         Attribute(element, "skipped");
}

inline StopRequest* g_stop = nullptr;
inline std::map<std::string, int> g_calls;
inline std::mutex g_calls_mutex;

inline int Calls(const std::string& name) {
  std::lock_guard lock(g_calls_mutex);
  return g_calls[name]++;
}

inline void Passes() {}
inline void FailsCheck() {
  CaseOutput() << "said before failing\n";
  Fail("the check failed");
}
inline void FailsFirstTime() {
  if (Calls("flaky") == 0) Fail("first attempt fails");
}
inline void FailsEveryOtherRound() {
  if (Calls("rounds") % 2 == 1) Fail("odd round fails");
}
inline void Hangs() {
  testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}
inline void Leaks() {
  testkit::Run(Command{"/bin/sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 &"}, {}, {}});
}
inline void FailsAndLeaks() {
  Leaks();
  Fail("the check failed");
}
inline void StopsTheRun() {
  g_stop->Request(SIGINT);
  testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}

inline CaseRecord Ignored(const char* name) {
  CaseRecord r{name, &Passes, "f", 9};
  r.ignored = true;
  return r;
}

}  // namespace testkit::outcome_test
