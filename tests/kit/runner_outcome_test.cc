// The runner's reports read back whole: every option that changes an outcome, in
// every output at once, and the bytes, times and kills behind them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "cgroup.h"
#include "check.h"
#include "child_process.h"
#include "containment.h"
#include "interruption.h"
#include "rerun_record.h"
#include "runner.h"
#include "runner_io.h"
#include "temp_dir.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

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

Report RunWith(const Setting& s, std::span<const CaseRecord> cases) {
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

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text without the live line: its drawings and its erasures.
std::string WithoutLiveLine(const std::string& text) {
  return std::regex_replace(text, std::regex("\r[^\r\n]*\x1b\\[K|\r\x1b\\[2K"), "");
}

// ...and without colours.
std::string Plain(const std::string& text) {
  return std::regex_replace(WithoutLiveLine(text), std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string Attribute(const std::string& element, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(element, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "?";
  return m[1];
}

// "tests,failures,skipped" of the first element that opens with `tag`.
std::string JunitCounts(const std::string& xml, const std::string& tag, size_t from = 0) {
  const size_t at = xml.find("<" + tag + " ", from);
  if (at == std::string::npos) return "none";
  const std::string element = xml.substr(at, xml.find('>', at) - at);
  return Attribute(element, "tests") + "," + Attribute(element, "failures") + "," +
         Attribute(element, "skipped");
}

StopRequest* g_stop = nullptr;
std::map<std::string, int> g_calls;
std::mutex g_calls_mutex;

int Calls(const std::string& name) {
  std::lock_guard lock(g_calls_mutex);
  return g_calls[name]++;
}

void Passes() {}
void FailsCheck() {
  CaseOutput() << "said before failing\n";
  Fail("the check failed");
}
void FailsFirstTime() {
  if (Calls("flaky") == 0) Fail("first attempt fails");
}
void FailsEveryOtherRound() {
  if (Calls("rounds") % 2 == 1) Fail("odd round fails");
}
void Hangs() {
  testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}
void Leaks() {
  testkit::Run(Command{"/bin/sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 &"}, {}, {}});
}
void FailsAndLeaks() {
  Leaks();
  Fail("the check failed");
}
void StopsTheRun() {
  g_stop->Request(SIGINT);
  testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}

CaseRecord Ignored(const char* name) {
  CaseRecord r{name, &Passes, "f", 9};
  r.ignored = true;
  return r;
}

// ---------------------------------------------------------------------------
// One table of outcomes, read in every output the runner writes

struct OutcomeRow {
  const char* name;
  std::vector<CaseRecord> cases;
  std::vector<std::string> args;
  bool stop;
  int status;
  const char* terse;    // the characters of the terse form
  const char* pretty;   // the case lines, '|' between them
  const char* face;     // the face's case lines as "WORD name", '|' between them
  const char* summary;  // the face's summary counts
  const char* under;    // the face lines under the summary, as above
  const char* result;   // the plain summary's last line
  const char* json;     // the events ending each case, "name:event(reason)", and the suite's counts
  const char* junit;    // tests,failures,skipped of <testsuites>, then of each <testsuite>,
                        // then the type of each <failure>
};

// The face lines of a plain text: "WORD name" for every line whose word is
// right-aligned in the face's first twelve columns.
std::string FaceLines(const std::string& plain) {
  std::string out;
  static const std::regex line(R"(^ *([A-Z]+(?: \d+/\d+)?) \[[ >0-9.]*s?\] (\w+)(?: \(.*\))?$)");
  for (const std::string& l : Lines(plain)) {
    std::smatch m;
    if (std::regex_match(l, m, line) && m[1] != "SLOW") {
      out += (out.empty() ? "" : "|") + m[1].str() + " " + m[2].str();
    }
  }
  return out;
}

std::string JsonSummary(const std::string& out) {
  std::string text;
  for (const std::string& line : Lines(out)) {
    if (!nlohmann::json::accept(line)) continue;
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["type"] == "test" && e["event"] != "started") {
      text += e["name"].get<std::string>() + ":" + e["event"].get<std::string>();
      if (e.contains("reason")) text += "(" + e["reason"].get<std::string>() + ")";
      text += " ";
    } else if (e["type"] == "suite" && e["event"] != "started") {
      text += e["event"].get<std::string>() + " " + std::to_string(e["passed"].get<int>()) + "," +
              std::to_string(e["failed"].get<int>()) + "," + std::to_string(e["ignored"].get<int>()) +
              " ";
    }
  }
  return text;
}

TEST(RunnerOutcomeTest, EveryOutputFollowsTheOutcomeTableUnderEveryOption) {
  const CaseRecord pass{"p", &Passes, "f", 1};
  const CaseRecord fail{"f", &FailsCheck, "f", 2};
  const CaseRecord flaky{"x", &FailsFirstTime, "f", 3};
  const CaseRecord stops{"s", &StopsTheRun, "f", 4};
  const std::vector<OutcomeRow> rows = {
      {"a pass and a failure", {pass, fail}, {}, false, 1, ".F", "p ok|f FAILED",
       "PASS p|FAIL f", "2 tests run: 1 passed, 1 failed", "FAIL f", "result: 1 passed, 1 failed",
       "p:ok f:failed failed 1,1,0 ", "2,1,0 2,1,0 failure"},
      {"flaky", {flaky}, {"--retries", "2"}, false, 0, ".", "x FLAKY", "FLAKY 2/3 x",
       "1 test run: 1 passed (1 flaky), 0 failed", "", "result: 1 passed (1 flaky), 0 failed",
       "x:ok ok 1,0,0 ", "1,0,0 1,0,0"},
      {"flaky under --flaky-fails", {flaky}, {"--retries", "1", "--flaky-fails"}, false, 1, "F",
       "x FLAKY", "FLAKY 2/2 x", "1 test run: 0 passed, 1 failed (1 flaky)", "FLAKY 2/2 x",
       "result: 0 passed, 1 failed (1 flaky)", "x:failed failed 0,1,0 ", "1,1,0 1,1,0 flaky"},
      {"a failure under --flaky-fails", {fail}, {"--flaky-fails"}, false, 1, "F", "f FAILED", "FAIL f",
       "1 test run: 0 passed, 1 failed", "FAIL f", "result: 0 passed, 1 failed",
       "f:failed failed 0,1,0 ", "1,1,0 1,1,0 failure"},
      {"failing on every retry", {fail}, {"--retries", "1"}, false, 1, "F", "f FAILED", "FAIL f",
       "1 test run: 0 passed, 1 failed", "FAIL f", "result: 0 passed, 1 failed",
       "f:failed failed 0,1,0 ", "1,1,0 1,1,0 failure"},
      {"--fail-fast", {fail, pass, Ignored("i")}, {"--fail-fast", "--test-threads", "1"}, false, 1,
       "F", "f FAILED", "FAIL f", "1 test run: 0 passed, 1 failed, 2 not run", "FAIL f",
       "result: 0 passed, 1 failed, 2 not run", "f:failed p:ignored i:ignored failed 0,1,2 ",
       "3,1,2 3,1,2 failure"},
      {"a stop", {pass, stops, fail}, {"--test-threads", "1"}, true, 130, ".F", "p ok|s INTERRUPTED",
       "PASS p|INTERRUPTED s", "2 tests run: 1 passed, 1 failed (1 interrupted), 1 not run",
       "INTERRUPTED s", "result: 1 passed, 1 failed (1 interrupted), 1 not run",
       "p:ok f:ignored s:failed failed 1,1,1 ", "3,1,1 3,1,1 interrupted"},
      {"a time-out", {{"t", &Hangs, "f", 1}}, {"--timeout", "1"}, false, 1, "F", "t FAILED",
       "TIMEOUT t", "1 test run: 0 passed, 1 failed", "TIMEOUT t", "result: 0 passed, 1 failed",
       "t:failed(time limit exceeded) failed 0,1,0 ", "1,1,0 1,1,0 timeout"},
      {"an ignored case", {Ignored("i"), pass}, {}, false, 0, "i.", "i ignored|p ok", "SKIP i|PASS p",
       "1 test run: 1 passed, 0 failed, 1 ignored", "", "result: 1 passed, 0 failed, 1 ignored",
       "i:ignored p:ok ok 1,0,1 ", "2,0,1 2,0,1"},
      {"--repeat", {{"r", &FailsEveryOtherRound, "f", 1}}, {"--repeat", "3"}, false, 1, ".F.",
       "r ok|r FAILED|r ok", "PASS r|FAIL r|PASS r", "3 tests run: 2 passed, 1 failed", "FAIL r",
       "result: 2 passed, 1 failed", "r:ok ok 1,0,0 r:failed failed 0,1,0 r:ok ok 1,0,0 ",
       "3,1,0 1,0,0 1,1,0 1,0,0 failure"},
      {"--repeat with --fail-fast", {{"r", &FailsEveryOtherRound, "f", 1}, pass},
       {"--repeat", "3", "--fail-fast", "--test-threads", "1"}, false, 1, "..F",
       "r ok|p ok|r FAILED", "PASS r|PASS p|FAIL r", "3 tests run: 2 passed, 1 failed, 1 not run",
       "FAIL r", "result: 2 passed, 1 failed, 1 not run",
       "r:ok p:ok ok 2,0,0 r:failed p:ignored failed 0,1,1 ", "4,1,1 2,0,0 2,1,1 failure"},
      {"--repeat with a stop", {pass, stops}, {"--repeat", "3", "--test-threads", "1"}, true, 130,
       ".F", "p ok|s INTERRUPTED", "PASS p|INTERRUPTED s",
       "2 tests run: 1 passed, 1 failed (1 interrupted)", "INTERRUPTED s",
       "result: 1 passed, 1 failed (1 interrupted)", "p:ok s:failed failed 1,1,0 ", "2,1,0 2,1,0 interrupted"},
  };
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  // One case at a time, so the lines come in the table's order.
  auto fmt = [](std::vector<std::string> args, std::vector<std::string> more) {
    if (std::find(args.begin(), args.end(), "--test-threads") == args.end()) {
      more.insert(more.end(), {"--test-threads", "1"});
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  for (const OutcomeRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = [&](std::vector<std::string> more, bool face = false) {
      StopRequest stop;
      g_stop = &stop;
      g_calls.clear();
      return RunWith({fmt(row.args, more), face, row.stop ? &stop : nullptr}, row.cases);
    };
    Report o = run({"--junit", junit});
    EXPECT_EQ(o.status, row.status) << o.out;
    std::string pretty;
    for (const std::string& l : Lines(o.out)) {
      std::smatch m;
      if (std::regex_match(l, m, std::regex(R"(test (\w+) \.\.\. (\w+).*)"))) {
        pretty += (pretty.empty() ? "" : "|") + m[1].str() + " " + m[2].str();
      }
    }
    EXPECT_EQ(pretty, row.pretty) << o.out;
    EXPECT_EQ(Lines(o.out).back(), row.result) << o.out;
    const std::string xml = ReadAll(junit);
    std::string counts = JunitCounts(xml, "testsuites");
    for (size_t at = xml.find("<testsuite "); at != std::string::npos;
         at = xml.find("<testsuite ", at + 1)) {
      counts += " " + JunitCounts(xml, "testsuite", at);
    }
    for (size_t at = xml.find("<failure "); at != std::string::npos; at = xml.find("<failure ", at + 1)) {
      counts += " " + Attribute(xml.substr(at, xml.find('>', at) - at), "type");
    }
    EXPECT_EQ(counts, row.junit) << xml;

    o = run({"--format", "terse"});
    EXPECT_EQ(o.status, row.status);
    std::string terse;
    for (const std::string& l : Lines(o.out)) {
      if (std::regex_match(l, std::regex("[.Fi]+"))) terse += l;
    }
    EXPECT_EQ(terse, row.terse) << o.out;
    EXPECT_EQ(Lines(o.out).back(), row.result) << o.out;

    o = run({"--format", "json"});
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(JsonSummary(o.out), row.json) << o.out;

    o = run({}, true);
    EXPECT_EQ(o.status, row.status);
    const std::string plain = Plain(o.out);
    const size_t summary = plain.find("────────────\n");
    ASSERT_NE(summary, std::string::npos) << o.out;
    EXPECT_EQ(FaceLines(plain.substr(0, summary)), row.face) << plain;
    const std::vector<std::string> closing = Lines(plain.substr(summary));
    ASSERT_GE(closing.size(), 2u) << plain;
    EXPECT_TRUE(closing[1].ends_with("] " + std::string(row.summary))) << closing[1];
    EXPECT_EQ(FaceLines(plain.substr(summary)), row.under) << plain;
    // The summary's word is green only for a run that failed nothing.
    EXPECT_TRUE(Has(o.out, row.status == 0 ? "\x1b[1;32mSummary" : "\x1b[1;31mSummary")) << o.out;
  }
}


// The report a run leaves while it runs: one error at every level, whatever the
// suite is called.
std::filesystem::path g_junit;
std::string g_placeholder;
void ReadsTheReport() {
  g_placeholder = ReadAll(g_junit);
}

TEST(RunnerOutcomeTest, JunitPlaceholderAndReportCountAndEscapeAtEveryLevel) {
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  g_junit = dir.path() / "r.xml";
  const CaseRecord cases[] = {{"reads", &ReadsTheReport, "f", 1}, {"f", &FailsCheck, "f", 2}};
  Setting setting{{"--junit", g_junit.string()}};
  setting.program = "/build/a&b\"<c>";
  Report o = RunWith(setting, cases);
  EXPECT_EQ(o.status, 1);
  const std::string escaped = "a&amp;b&quot;&lt;c&gt;";
  for (const std::string& xml : {g_placeholder, ReadAll(g_junit)}) {
    EXPECT_TRUE(Has(xml, "<testsuites name=\"" + escaped + "\"")) << xml;
    EXPECT_TRUE(Has(xml, "<testsuite name=\"" + escaped + "\"")) << xml;
    EXPECT_FALSE(Has(xml, "a&b")) << xml;
  }
  // One error, counted in the run and in its one suite.
  const std::string error = "tests=\"1\" failures=\"0\" errors=\"1\"";
  const size_t first = g_placeholder.find(error);
  EXPECT_NE(first, std::string::npos) << g_placeholder;
  EXPECT_NE(g_placeholder.find(error, first + 1), std::string::npos) << g_placeholder;
  for (const char* level : {"testsuites", "testsuite"}) {
    EXPECT_EQ(JunitCounts(ReadAll(g_junit), level), "2,1,0");
  }
}

// ---------------------------------------------------------------------------
// Time: each attempt has a clock of its own, and a case's time is all of them

double Seconds(const std::string& text) {
  return text == "?" ? -1 : std::stod(text);
}

void SlowFirstAttemptFails() {
  const bool first = Calls("slow") == 0;
  std::this_thread::sleep_for(first ? 700ms : 300ms);
  if (first) Fail("first attempt fails");
}

TEST(RunnerOutcomeTest, EachAttemptIsTimedAndLimitedOnItsOwnClock) {
  // Under a limit between the second attempt's time and both attempts' time.
  const CaseRecord cases[] = {{"slow", &SlowFirstAttemptFails, "f", 1}};
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  g_calls.clear();
  Report o = RunWith({{"--retries", "1", "--timeout", "900ms", "--junit", junit}}, cases);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "test slow ... FLAKY (1.")) << o.out;
  const std::string xml = ReadAll(junit);
  const size_t testcase = xml.find("<testcase ");
  const size_t attempt = xml.find("<flakyFailure ");
  ASSERT_NE(attempt, std::string::npos) << xml;
  const double first = Seconds(Attribute(xml.substr(attempt, xml.find('>', attempt) - attempt), "time"));
  const double all = Seconds(Attribute(xml.substr(testcase, xml.find('>', testcase) - testcase), "time"));
  EXPECT_GE(first, 0.7) << xml;
  EXPECT_LT(first, 1.2) << xml;
  EXPECT_GE(all - first, 0.29) << xml;  // each rounded to a millisecond
  EXPECT_LT(all - first, 0.65) << xml;
}

// ---------------------------------------------------------------------------
// A case that fails a check and leaks as well: both reasons, one failure

TEST(RunnerOutcomeTest, ACaseThatFailsACheckAndLeaksGivesBothReasons) {
  const CaseRecord cases[] = {{"both", &FailsAndLeaks, "f", 1}};
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  Report o = RunWith({{"--junit", junit}}, cases);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.out, "---- both ----\nthe check failed\nleaked 1 process: sleep 30 (pid ")) << o.out;
  EXPECT_EQ(Lines(o.out).back(), "result: 0 passed, 1 failed");
  const std::string xml = ReadAll(junit);
  EXPECT_TRUE(Has(xml, "<failure message=\"the check failed\" type=\"leak\">the check failed\nleaked 1 "
                       "process: sleep 30 (pid "))
      << xml;
  o = RunWith({{}, true}, cases);
  EXPECT_TRUE(Has(Plain(o.out), "        LEAK [")) << o.out;
  o = RunWith({{"--format", "json"}}, cases);
  EXPECT_TRUE(Has(o.out, R"("stdout":"the check failed\nleaked 1 process: sleep 30 (pid )")) << o.out;
}

// ---------------------------------------------------------------------------
// Kills reach all a tool started: its group without a cgroup, its cgroup with one

std::filesystem::path g_pid_file;
std::atomic<int> g_grandchild_gone{-1};

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = text.rfind(')');
  return text.empty() || paren == std::string::npos || text.substr(paren + 2, 1) == "Z" ||
         text.substr(paren + 2, 1) == "X";
}

pid_t PidIn(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool g_own_limit = false;
enum class Escape { kNone, kOrphan, kOwnSession };
Escape g_escape = Escape::kNone;

// The tool's child stays in its group, holding nothing of the tool's; once the
// tool is killed, the case looks whether the child went with it. An orphan (its
// parent gone before the kill) is no longer the tool's descendant: only its group
// still leads to it. One in a session of its own is reached by its cgroup alone.
void ToolWithAChildInItsGroup() {
  const std::string file = g_pid_file.string();
  const std::string quiet = " </dev/null >/dev/null 2>&1 & echo $! > ";
  const std::string script =
      g_escape == Escape::kOrphan
          ? "(sleep 60" + quiet + file + ".new); mv " + file + ".new " + file + "; exec sleep 60"
      : g_escape == Escape::kOwnSession ? "setsid sleep 60" + quiet + file + "; wait"
                                        : "sleep 60" + quiet + file + "; wait";
  const Command tool{"/bin/sh", {"-c", script}, {}, {}};
  // Waited for, not read: once the tool is gone the wait is over and its handle
  // kills nothing more, so what stops its child is the runner's kill alone.
  if (g_own_limit) {
    (void)Spawn(tool).CollectFor(500ms);
  } else {
    Spawn(tool).Wait();
  }
  const pid_t child = PidIn(g_pid_file);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (child > 0 && !Gone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  g_grandchild_gone = child > 0 && Gone(child);
}

TEST(RunnerOutcomeTest, TimeOutAndStopKillAllTheToolStarted) {
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  g_pid_file = dir.path() / "pid";
  const CaseRecord cases[] = {{"tool", &ToolWithAChildInItsGroup, "f", 1}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool stop;
    bool own_limit;
    Escape escape;
    int status;
  } rows[] = {
      {"a time-out", {"--timeout", "1"}, false, false, Escape::kNone, 1},
      {"a stop", {}, true, false, Escape::kNone, 130},
      {"the case's own limit", {}, false, true, Escape::kNone, 0},
      {"a time-out, an orphan", {"--timeout", "1"}, false, false, Escape::kOrphan, 1},
      {"a stop, an orphan", {}, true, false, Escape::kOrphan, 130},
      {"the case's own limit, an orphan", {}, false, true, Escape::kOrphan, 0},
      {"a time-out in a cgroup, a child in its own session", {"--timeout", "1"}, false, false,
       Escape::kOwnSession, 1},
      {"a stop in a cgroup, a child in its own session", {}, true, false, Escape::kOwnSession, 130},
  };
  std::string why_not;
  const std::optional<std::filesystem::path> cgroups = UsableCgroupParent(why_not);
  const Containment contained{cgroups, false};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool in_cgroup = row.escape == Escape::kOwnSession;
    if (in_cgroup && !cgroups) {
      std::cerr << "no cgroup here, so no row in one: " << why_not << "\n";
      continue;
    }
    const bool stop = row.stop;
    g_own_limit = row.own_limit;
    g_escape = row.escape;
    std::filesystem::remove(g_pid_file);
    g_grandchild_gone = -1;
    StopRequest request;
    std::thread stopper;
    if (stop) {
      stopper = std::thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (PidIn(g_pid_file) <= 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        request.Request(SIGINT);
      });
    }
    Setting setting{row.args, false, stop ? &request : nullptr};
    if (in_cgroup) setting.containment = &contained;
    Report o = RunWith(setting, cases);
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(o.status, row.status) << o.out;
    EXPECT_EQ(g_grandchild_gone, 1) << o.out;
    EXPECT_FALSE(Has(o.out, "leaked")) << o.out;
  }
}

// The live members of process group `group`.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 2));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z" && state != "X") members.push_back(std::stoi(name));
  }
  return members;
}

// A leak that keeps starting processes while the runner names and kills it.
void LeaksAForkingLoop() {
  testkit::Run(Command{"/bin/sh",
                       {"-c", "echo $$ > " + g_pid_file.string() +
                                  "; sh -c 'i=0; while [ $i -lt 2000 ]; do sleep 30 & i=$((i+1)); done' "
                                  "</dev/null >/dev/null 2>&1 &"},
                       {},
                       {}});
  std::this_thread::sleep_for(200ms);
}

TEST(RunnerOutcomeTest, ALeakIsKilledWithAllItsGroupEvenWhatItStartsMeanwhile) {
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  g_pid_file = dir.path() / "pid";
  const CaseRecord cases[] = {{"forks", &LeaksAForkingLoop, "f", 1}};
  Report o = RunWith({}, cases);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.out, "sleep 30 (pid ")) << o.out;
  const pid_t group = PidIn(g_pid_file);
  ASSERT_GT(group, 0);
  // A member the kill reached may still be on its way out for a moment on a loaded
  // machine; one it missed would sleep on for 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!GroupMembers(group).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(GroupMembers(group).size(), 0u);
  ::kill(-group, SIGKILL);
}

// ---------------------------------------------------------------------------
// Every byte that reaches a terminal or an XML reader

std::string g_bytes;
void FailsWithTheBytes() {
  Fail(g_bytes);
}
void FailsWithTheBytesOnce() {
  CaseOutput() << g_bytes;
  if (Calls("once") == 0) Fail(g_bytes);
}
void SlowlyFails() {
  std::this_thread::sleep_for(300ms);
  Fail(g_bytes);
}
void WritesTheBytesAndFails() {
  CaseOutput() << g_bytes;
  Fail("plain");
}
void LeaksAProcessNamedWithTheBytes() {
  testkit::Run(Command{"/bin/sh",
                       {"-c", "sh -c 'sleep 30; : \"$0\"' \"$1\" </dev/null >/dev/null 2>&1 &", "sh",
                        g_bytes},
                       {},
                       {}});
}

TEST(RunnerOutcomeTest, NoRawControlOrNonCharacterReachesATerminalOrXml) {
  struct Row {
    const char* where;
    CaseRecord record;
    std::string bytes;
    const char* escaped;  // as the console shows it
    std::vector<std::string> args = {};
  };
  CaseRecord ignored{"c", &Passes, "f", 1};
  ignored.ignored = true;
  ignored.ignore_reason = "carriage\rreturn";
  CaseRecord ignored_bytes = ignored;
  ignored_bytes.ignore_reason = "bad \xff reason";
  const std::vector<Row> rows = {
      {"a message with a carriage return", {"c", &FailsWithTheBytes, "f", 1}, "over\rwritten",
       "over\\rwritten"},
      {"a message with an escape", {"c", &FailsWithTheBytes, "f", 1}, "clear\x1b[2J", "clear\\u{1b}[2J"},
      {"a message with non-characters", {"c", &FailsWithTheBytes, "f", 1},
       "not \xef\xbf\xbe or \xef\xbf\xbf", "not \xef\xbf\xbe or \xef\xbf\xbf"},
      {"a case's output", {"c", &WritesTheBytesAndFails, "f", 1}, "out\rput\x1b[2J\xef\xbf\xbf\n",
       "out\\rput\\u{1b}[2J\xef\xbf\xbf"},
      {"the command line of a leak", {"c", &LeaksAProcessNamedWithTheBytes, "f", 1}, "x\r\x1b[2J",
       "x\\r\\u{1b}[2J"},
      {"an ignore reason", ignored, "", "carriage\\rreturn"},
      {"an ignore reason that is not UTF-8", ignored_bytes, "", "bad \xef\xbf\xbd reason"},
      {"a message that is not UTF-8", {"c", &FailsWithTheBytes, "f", 1}, "bad \xff byte",
       "bad \xef\xbf\xbd byte"},
      {"an earlier attempt's message and output", {"c", &FailsWithTheBytesOnce, "f", 1},
       "once\r\x1b[2J\xef\xbf\xbe\n", "once\\r\\u{1b}[2J\xef\xbf\xbe", {"--retries", "1"}},
      {"a slow case's name that is not UTF-8", {"c\xff", &SlowlyFails, "f", 1}, "plain", "plain",
       {"--slow-timeout", "100ms"}},
  };
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    g_bytes = row.bytes;
    const CaseRecord cases[] = {row.record};
    auto args = [&](std::vector<std::string> more) {
      more.insert(more.end(), row.args.begin(), row.args.end());
      g_calls.clear();
      return more;
    };
    Report o = RunWith({args({"--junit", junit})}, cases);
    EXPECT_TRUE(Has(o.out, row.escaped)) << o.out;
    o.out += WithoutLiveLine(RunWith({args({}), true}, cases).out);
    for (const char* raw : {"\r", "\x1b[2J"}) EXPECT_FALSE(Has(o.out, raw)) << o.out;
    const std::string xml = ReadAll(junit);
    for (const char* raw : {"\r", "\x1b", "\xef\xbf\xbe", "\xef\xbf\xbf"}) {
      EXPECT_FALSE(Has(xml, raw)) << xml;
    }
    const std::string json = RunWith({args({"--format", "json"})}, cases).out;
    for (const std::string& line : Lines(json)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    EXPECT_FALSE(Has(json, "\r")) << json;
  }
}

// ---------------------------------------------------------------------------
// What a run that stopped early leaves in the rerun record

TEST(RunnerOutcomeTest, RerunRecordKeepsOnlyWhatPassedInEveryRoundItRan) {
  const CaseRecord pass{"p", &Passes, "f", 1};
  const CaseRecord rounds{"r", &FailsEveryOtherRound, "f", 2};
  const CaseRecord stops{"s", &StopsTheRun, "f", 3};
  const struct {
    const char* name;
    std::vector<CaseRecord> cases;
    std::vector<std::string> args;
    bool stop;
    const char* passed;  // the record's cases, ' ' between them
  } rows[] = {
      {"--repeat", {rounds, pass}, {"--repeat", "2"}, false, "p"},
      {"--repeat and --fail-fast", {rounds, pass},
       {"--repeat", "3", "--fail-fast", "--test-threads", "1"}, false, ""},
      {"--repeat and a stop", {pass, stops, rounds}, {"--repeat", "2", "--test-threads", "1"}, true,
       "p"},
      {"--flaky-fails", {{"x", &FailsFirstTime, "f", 1}, pass}, {"--retries", "1", "--flaky-fails"},
       false, "p"},
      {"a flaky pass", {{"x", &FailsFirstTime, "f", 1}, pass}, {"--retries", "1"}, false, "p x"},
  };
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path record = dir.path() / (std::string(row.name) + ".last-run");
    StopRequest stop;
    g_stop = &stop;
    g_calls.clear();
    RunWith({row.args, false, row.stop ? &stop : nullptr, record}, row.cases);
    std::string why;
    std::optional<RerunRecord> read = ReadRerunRecord(record, why);
    ASSERT_TRUE(read) << why;
    EXPECT_FALSE(read->incomplete);
    std::string passed;
    for (const std::string& name : read->passed) passed += (passed.empty() ? "" : " ") + name;
    EXPECT_EQ(passed, row.passed);
  }
}

// ---------------------------------------------------------------------------
// The live line: its counts follow the outcome table, its clock the round

void Slow() {
  std::this_thread::sleep_for(600ms);
}

TEST(RunnerOutcomeTest, LiveLineCountsFollowTheOutcomeTable) {
  const CaseRecord slow{"slow", &Slow, "f", 1};
  const struct {
    const char* name;
    CaseRecord first;
    std::vector<std::string> args;
    const char* counts;
  } rows[] = {
      {"a failure", {"f", &FailsCheck, "f", 2}, {}, "1/2 done, 1 failed, 1 running, longest: slow"},
      {"a flaky pass", {"x", &FailsFirstTime, "f", 2}, {"--retries", "1"},
       "1/2 done, 0 failed, 1 running, longest: slow"},
      {"flaky under --flaky-fails", {"x", &FailsFirstTime, "f", 2},
       {"--retries", "1", "--flaky-fails"}, "1/2 done, 1 failed, 1 running, longest: slow"},
      {"an ignored case", Ignored("i"), {}, "1/2 done, 0 failed, 1 running, longest: slow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_calls.clear();
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--test-threads", "2"});
    const CaseRecord cases[] = {slow, row.first};
    const std::string live = std::regex_replace(RunWith({args, true}, cases).out,
                                                std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(Has(live, row.counts)) << live;
    // Its clock starts with the round: well under a second, not since boot.
    EXPECT_TRUE(std::regex_search(live, std::regex("Running \\[   0\\.\\d{3}s\\] 1/2 done"))) << live;
  }
}

void Quick() {
  std::this_thread::sleep_for(10ms);
}

TEST(RunnerOutcomeTest, LiveLineIsDrawnAtMostTenTimesASecondWhileLinesScroll) {
  std::vector<CaseRecord> cases = {{"slow", &Slow, "f", 1}};
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 40; ++i) n.push_back("quick_" + std::to_string(i));
    return n;
  }();
  for (const std::string& name : names) cases.push_back({name, &Quick, "f", 2});
  const std::string out = RunWith({{"--test-threads", "2"}, true}, cases).out;
  size_t draws = 0;
  for (size_t at = out.find("\x1b[K"); at != std::string::npos; at = out.find("\x1b[K", at + 1)) ++draws;
  EXPECT_GT(draws, 0u) << out;
  EXPECT_LT(draws, 25u) << out;
}

// ---------------------------------------------------------------------------
// --nocapture: the case's own lines at once, after its name when one case runs at
// a time; on a terminal, no live line to share them

void TalksSlowly() {
  CaseOutput() << "said at once\n";
  std::this_thread::sleep_for(400ms);
}

TEST(RunnerOutcomeTest, NocapturePrintsAtOnceAndOnATerminalWithoutALiveLine) {
  const CaseRecord cases[] = {{"talks", &TalksSlowly, "f", 1}};
  Report o = RunWith({{"--nocapture", "--test-threads", "1"}}, cases);
  EXPECT_TRUE(Has(o.out, "test talks ... \nsaid at once\ntest talks ... ok (")) << o.out;
  o = RunWith({{}, true}, cases);
  EXPECT_TRUE(Has(o.out, "Running")) << o.out;  // the live line, when nothing shares it
  EXPECT_FALSE(Has(o.out, "said at once")) << o.out;
  o = RunWith({{"--nocapture"}, true}, cases);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "said at once\n")) << o.out;
  EXPECT_FALSE(Has(o.out, "Running")) << o.out;
  EXPECT_FALSE(Has(o.out, "\x1b[K")) << o.out;
  EXPECT_TRUE(Has(Plain(o.out), "        PASS [")) << o.out;
}

}  // namespace
}  // namespace testkit
