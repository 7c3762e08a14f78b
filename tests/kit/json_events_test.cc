/*
 * Runs small case tables through the runner in this process and checks the JSON lines it writes.
 * Events() hands RunCasesWith string streams as its sinks and parses what arrived line by line, so
 * the tests can pick events by position or group them by case name. One table calls
 * JsonTestFinished directly instead, which covers retries and flaky passes without running a case.
 * The slow-mark test uses real time: its sleeps and limits must change together.
 */
#include "json_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "check.h"
#include "child_process.h"
#include "runner.h"
#include "runner_io.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

void Passes() {}
void Talks() {
  CaseOutput() << "said\n";
}
// Sleeps past two multiples of a 0.3 s slow mark (0.3 and 0.6) yet ends well before a 1.5 s limit.
void TakesItsTime() {
  std::this_thread::sleep_for(700ms);
}
// The child sleeps far beyond the 1.5 s limit set below, so the case ends by its timeout, not by
// itself.
void Hangs() {
  testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}

// The events of a run, each line parsed.
std::vector<Json> Events(std::vector<std::string> args, std::span<const CaseRecord> cases) {
  // RunCasesWith takes the program's name first; callers pass the options alone.
  args.insert(args.begin(), "/build/native_avik");
  std::ostringstream out, err;
  // Every environment lookup answers null, so variables set where the tests run do not reach the
  // runner through `io`.
  RunnerIo io{OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), false,
              [](const char*) -> const char* { return nullptr; }};
  RunCasesWith(args, cases, io);
  std::vector<Json> events;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // accept() reports a bad line without throwing; parse() would throw and hide the lines after
    // it.
    EXPECT_TRUE(Json::accept(line)) << line;
    if (Json::accept(line)) events.push_back(Json::parse(line));
  }
  return events;
}

TEST(JsonEventsTest, StartCarriesTheShuffleSeedOnlyWhenShuffled) {
  const CaseRecord cases[] = {{"a", &Passes, "f.cpp", 1}, {"b", &Passes, "f.cpp", 2}};
  EXPECT_EQ(Events({"--format", "json", "--shuffle-seed", "42"}, cases).front(),
            (Json{{"type", "suite"}, {"event", "started"}, {"test_count", 2}, {"shuffle_seed", 42}}));
  EXPECT_FALSE(Events({"--format", "json"}, cases).front().contains("shuffle_seed"));
  // No seed was given, so its value cannot be foretold and only its type is checked.
  EXPECT_TRUE(Events({"--format", "json", "--shuffle"}, cases).front()["shuffle_seed"].is_number());
  // An explicit --format wins over -q, before or after it.
  EXPECT_EQ(Events({"-q", "--format", "json"}, cases).size(), 6u);
  // Six lines are the suite's start and end plus a start and an end for each of two cases: 2 + 2 *
  // 2.
  EXPECT_EQ(Events({"--format=json", "-q"}, cases).size(), 6u);
}

TEST(JsonEventsTest, SlowMarkWritesOneTimeoutEventAndATimedOutFailureItsReason) {
  const CaseRecord cases[] = {{"slow", &TakesItsTime, "f.cpp", 1}, {"hangs", &Hangs, "f.cpp", 2}};
  // Two threads let both cases run at once. At 0.7 s "slow" is over the mark but under the limit;
  // "hangs" is over both.
  const std::vector<Json> events = Events(
      {"--format", "json", "--test-threads", "2", "--slow-timeout", "0.3", "--timeout", "1.5"},
      cases);
  // Events of the two cases may interleave, so order is checked within each case only.
  std::map<std::string, std::vector<std::string>> by_case;
  for (const Json& e : events) {
    // Suite events have no name and get "" here; the type check keeps them out of the map.
    const std::string name = e.value("name", ""), event = e.value("event", "");
    if (e.value("type", "") == "test") by_case[name].push_back(event);
    if (event == "timeout") {
      EXPECT_EQ(e, (Json{{"type", "test"}, {"event", "timeout"}, {"name", name}}));
    }
    if (name == "hangs" && event == "failed") {
      EXPECT_EQ(e.value("reason", ""), "time limit exceeded") << e;
    }
    if (name == "slow" && event == "ok") {
      EXPECT_FALSE(e.contains("reason")) << e;
    }
  }
  // Once per case, however many times it passes the mark, between its start and its end.
  EXPECT_EQ(by_case["slow"], (std::vector<std::string>{"started", "timeout", "ok"}));
  EXPECT_EQ(by_case["hangs"], (std::vector<std::string>{"started", "timeout", "failed"}));
}

// What a finished case's event carries besides its verdict: the console's account
// of a failure (earlier attempts first, numbered from 1), a pass's output only
// under --show-output, and the reason a case did not run.
TEST(JsonEventsTest, FinishedEventCarriesWhatTheConsoleShows) {
  // Output and transcript are filled in for passes too, so a row expecting no "stdout" shows that
  // they were held back.
  auto result = [](bool passed, std::vector<Attempt> earlier = {}) {
    CaseResult r;
    r.name = "c";
    r.passed = passed;
    r.flaky = passed && !earlier.empty();
    r.earlier = std::move(earlier);
    r.message = passed ? "" : "last failed";
    r.output = "said\n";
    r.transcript = "ran a tool\n";
    return r;
  };
  const Attempt first{"first failed", "first said\n", "", 1ms};
  // Built from a failing result with its output still in place: the ignored flag has to win over
  // both `passed` and --show-output.
  CaseResult ignored = result(false);
  ignored.ignored = true;
  ignored.message = "needs a network";
  const struct {
    const char* name;
    CaseResult result;
    bool show_output;
    bool flaky_fails;
    const char* field;  // "stdout" or "message", absent when ""
    const char* text;
  } rows[] = {
      {"a failure", result(false), false, false, "stdout", "last failed\nsaid\nran a tool\n"},
      {"a failure after a retry", result(false, {first}), false, false, "stdout",
       "attempt 1 failed: first failed\nfirst said\nlast failed\nsaid\nran a tool\n"},
      {"a pass", result(true), false, false, "", ""},
      {"a pass under --show-output", result(true), true, false, "stdout", "said\nran a tool\n"},
      {"a flaky pass", result(true, {first}), false, false, "stdout",
       "attempt 1 failed: first failed\nfirst said\n"},
      {"a flaky pass under --flaky-fails", result(true, {first}), false, true, "stdout",
       "attempt 1 failed: first failed\nfirst said\nflaky: 1 attempt failed before attempt 2 "
       "passed, and --flaky-fails counts that as a failure\nsaid\nran a tool\n"},
      {"an ignored case", ignored, true, false, "message", "needs a network"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json e = Json::parse(JsonTestFinished(row.result, row.show_output, row.flaky_fails));
    for (const char* field : {"stdout", "message"}) {
      // string_view makes this a comparison of characters; two plain pointers would compare
      // addresses.
      if (field == std::string_view(row.field)) {
        EXPECT_EQ(e.value(field, "(none)"), row.text) << e;
      } else {
        EXPECT_FALSE(e.contains(field)) << e;
      }
    }
  }
  // The runner hands --show-output down to its events.
  const CaseRecord talks[] = {{"talks", &Talks, "f.cpp", 1}};
  const std::vector<Json> events = Events({"--format", "json", "--show-output"}, talks);
  // The third event is the finished one, after the suite's start and the case's start.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[2].value("stdout", "(none)"), "said\n") << events[2];
}

TEST(JsonEventsTest, ListWritesDiscoveryEvents) {
  CaseRecord ignored{"b_ignored", &Passes, "tests/x.cpp", 20, 4, 20, 13};
  ignored.ignored = true;
  ignored.ignore_reason = "needs a network";
  const CaseRecord cases[] = {{"a_runs", &Passes, "tests/x.cpp", 10, 4, 10, 10}, ignored,
                              {"c_left_out", &Passes, "tests/x.cpp", 30, 4, 30, 14},
                              {"d_runs", &Passes, "tests/x.cpp", 40, 4, 40, 10}};
  // "left" is found inside c_left_out, which leaves three cases between the discovery and
  // completed events: five lines.
  const std::vector<Json> events = Events({"--list", "--format", "json", "--skip", "left"}, cases);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (Json{{"type", "suite"}, {"event", "discovery"}}));
  EXPECT_EQ(events[1], (Json{{"type", "test"},
                             {"event", "discovered"},
                             {"name", "a_runs"},
                             {"ignore", false},
                             {"ignore_message", ""},
                             {"source_path", "tests/x.cpp"},
                             {"start_line", 10},
                             {"start_col", 4},
                             {"end_line", 10},
                             {"end_col", 10}}));
  EXPECT_EQ(events[2]["ignore"], true);
  EXPECT_EQ(events[2]["ignore_message"], "needs a network");
  // The skipped case is in no count, while the ignored one is in both: 3 tests, 1 of them ignored.
  EXPECT_EQ(events[4], (Json{{"type", "suite"},
                             {"event", "completed"},
                             {"tests", 3},
                             {"benchmarks", 0},
                             {"total", 3},
                             {"ignored", 1}}));
}

}  // namespace
}  // namespace testkit
