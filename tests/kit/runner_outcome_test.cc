// The runner's reports read back whole: every option that changes an outcome, in
// every output at once, the report a run leaves while it runs, each attempt's
// clock, and what the rerun record keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "rerun_record.h"
#include "temp_dir.h"

#include "runner_outcome_test_support.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using namespace outcome_test;

// ---------------------------------------------------------------------------
// One table of outcomes, read in every output the runner writes

struct OutcomeRow {
  const char* name;
  std::vector<CaseRecord> cases;
  std::vector<std::string> args;
  // Whether the run is handed a StopRequest; the row's case then raises SIGINT on it through
  // g_stop.
  bool stop;
  int status;
  const char* terse;    // the characters of the terse form
  const char* pretty;   // the case lines, '|' between them
  const char* face;     // the face's case lines as "WORD name", '|' between them
  // Compared with the end of the summary line, after the bracketed time, which differs from run to
  // run.
  const char* summary;  // the face's summary counts
  const char* under;    // the face lines under the summary, as above
  const char* result;   // the plain summary's last line
  // The events ending each case, "name:event" with its reason, "(flaky)" and
  // "(interrupted)" where it has them, and the suite's counts.
  const char* json;
  // tests,failures,skipped of <testsuites>, then of each <testsuite>; then each
  // <failure>'s type and each earlier attempt, as "rerun" or "flaky-run".
  const char* junit;
};

// The face lines of a plain text: "WORD name" for every line whose word is
// right-aligned in the face's first twelve columns.
std::string FaceLines(const std::string& plain) {
  std::string out;
  // Group 1 is the word with its attempt count if it has one, group 2 the case's name; the time
  // and a trailing parenthesis are dropped. "PASS [   0.012s] p" gives "PASS p", and a flaky case
  // gives "FLAKY 2/3 x". Words with small letters, such as Running and Summary, do not match.
  static const std::regex line(R"(^ *([A-Z]+(?: \d+/\d+)?) \[[ >0-9.]*s?\] (\w+)(?: \(.*\))?$)");
  for (const std::string& l : Lines(plain)) {
    std::smatch m;
    // Whether a SLOW line appears depends on the machine's speed, so it is kept out of the
    // comparison.
    if (std::regex_match(l, m, line) && m[1] != "SLOW") {
      out += (out.empty() ? "" : "|") + m[1].str() + " " + m[2].str();
    }
  }
  return out;
}

// Folds the event stream into one line, in the order the events came. A pass and a failure give
// "p:ok f:failed failed 1,1,0 ", where the last word and counts are the suite's. Every entry ends
// in a space, so the table's strings do too.
std::string JsonSummary(const std::string& out) {
  std::string text;
  for (const std::string& line : Lines(out)) {
    // A line that is no JSON is passed over here; the test checks separately that there is none.
    if (!nlohmann::json::accept(line)) continue;
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["type"] == "test" && e["event"] != "started") {
      text += e["name"].get<std::string>() + ":" + e["event"].get<std::string>();
      // The optional keys are asked for with contains() first, since [] on a const object must not
      // be used for a key that is absent.
      if (e.contains("reason")) text += "(" + e["reason"].get<std::string>() + ")";
      if (e.contains("flaky")) text += "(flaky)";
      if (e.contains("interrupted")) text += "(interrupted)";
      text += " ";
    } else if (e["type"] == "suite" && e["event"] != "started") {
      // With --repeat each round ends in a suite event of its own, so three rounds put three sets
      // of counts into the text.
      text += e["event"].get<std::string>() + " " + std::to_string(e["passed"].get<int>()) + "," +
              std::to_string(e["failed"].get<int>()) + "," + std::to_string(e["ignored"].get<int>()) +
              " ";
    }
  }
  return text;
}

// A stop while it runs, which it outlives: it runs no tool for the stop to kill.
void StopsTheRunAndPasses() {
  // g_stop has to point at the very request given to the runner, and has to be set before the run
  // starts.
  g_stop->Request(SIGINT);
}

// Runs each row four times: plain with a JUnit file, terse, JSON, and the terminal's face. The
// runs share nothing but the row, so a disagreement between two outputs shows up as a mismatch in
// one of them.
TEST(RunnerOutcomeTest, EveryOutputFollowsTheOutcomeTableUnderEveryOption) {
  const CaseRecord pass{"p", &Passes, "f", 1};
  const CaseRecord fail{"f", &FailsCheck, "f", 2};
  const CaseRecord flaky{"x", &FailsFirstTime, "f", 3};
  const CaseRecord stops{"s", &StopsTheRun, "f", 4};
  const CaseRecord outlives{"o", &StopsTheRunAndPasses, "f", 5};
  // With --retries 2 the flaky case fails, then passes on the second of three possible attempts:
  // "FLAKY 2/3", status 0, one flaky-run. With --retries 1 and --flaky-fails the same course reads
  // "FLAKY 2/2", counts as failed and gives status 1; its JUnit text then has a failure of type
  // flaky besides the flaky-run. Cases a run never reached are "not run" in the summaries, but
  // ignored in JSON and skipped in JUnit.
  const std::vector<OutcomeRow> rows = {
      {"a pass and a failure", {pass, fail}, {}, false, 1, ".F", "p ok|f FAILED",
       "PASS p|FAIL f", "2 tests run: 1 passed, 1 failed", "FAIL f", "result: 1 passed, 1 failed",
       "p:ok f:failed failed 1,1,0 ", "2,1,0 2,1,0 failure"},
      {"flaky", {flaky}, {"--retries", "2"}, false, 0, ".", "x FLAKY", "FLAKY 2/3 x",
       "1 test run: 1 passed (1 flaky), 0 failed", "", "result: 1 passed (1 flaky), 0 failed",
       "x:ok(flaky) ok 1,0,0 ", "1,0,0 1,0,0 flaky-run"},
      {"flaky under --flaky-fails", {flaky}, {"--retries", "1", "--flaky-fails"}, false, 1, "F",
       "x FLAKY", "FLAKY 2/2 x", "1 test run: 0 passed, 1 failed (1 flaky)", "FLAKY 2/2 x",
       "result: 0 passed, 1 failed (1 flaky)", "x:failed(flaky) failed 0,1,0 ", "1,1,0 1,1,0 flaky flaky-run"},
      {"a failure under --flaky-fails", {fail}, {"--flaky-fails"}, false, 1, "F", "f FAILED", "FAIL f",
       "1 test run: 0 passed, 1 failed", "FAIL f", "result: 0 passed, 1 failed",
       "f:failed failed 0,1,0 ", "1,1,0 1,1,0 failure"},
      {"failing on every retry", {fail}, {"--retries", "1"}, false, 1, "F", "f FAILED", "FAIL f",
       "1 test run: 0 passed, 1 failed", "FAIL f", "result: 0 passed, 1 failed",
       "f:failed failed 0,1,0 ", "1,1,0 1,1,0 failure rerun"},
      {"--fail-fast", {fail, pass, Ignored("i")}, {"--fail-fast", "--test-threads", "1"}, false, 1,
       "F", "f FAILED", "FAIL f", "1 test run: 0 passed, 1 failed, 2 not run", "FAIL f",
       "result: 0 passed, 1 failed, 2 not run", "f:failed p:ignored i:ignored failed 0,1,2 ",
       "3,1,2 3,1,2 failure"},
      {"a stop", {pass, stops, fail}, {"--test-threads", "1"}, true, 130, ".F", "p ok|s INTERRUPTED",
       "PASS p|INTERRUPTED s", "2 tests run: 1 passed, 1 failed (1 interrupted), 1 not run",
       "INTERRUPTED s", "result: 1 passed, 1 failed (1 interrupted), 1 not run",
       "p:ok f:ignored(interrupted) s:failed(interrupted) failed 1,1,1 ", "3,1,1 3,1,1 interrupted"},
      {"a stop under --retries", {pass, stops, fail}, {"--retries", "1", "--test-threads", "1"}, true,
       130, ".F", "p ok|s INTERRUPTED", "PASS p|INTERRUPTED s",
       "2 tests run: 1 passed, 1 failed (1 interrupted), 1 not run", "INTERRUPTED s",
       "result: 1 passed, 1 failed (1 interrupted), 1 not run",
       "p:ok f:ignored(interrupted) s:failed(interrupted) failed 1,1,1 ", "3,1,1 3,1,1 interrupted"},
      {"a stop that a running case outlives", {outlives, pass}, {"--test-threads", "1"}, true, 130,
       ".", "o ok", "PASS o", "1 test run: 1 passed, 0 failed, 1 not run", "",
       "result: 1 passed, 0 failed, 1 not run", "p:ignored(interrupted) o:ok failed 1,0,1 ",
       "2,0,1 2,0,1"},
      {"a time-out, and the case after it", {{"t", &Hangs, "f", 1}, pass}, {"--timeout", "0.3"}, false, 1,
       "F.", "t FAILED|p ok", "TIMEOUT t|PASS p", "2 tests run: 1 passed, 1 failed", "TIMEOUT t",
       "result: 1 passed, 1 failed", "t:failed(time limit exceeded) p:ok failed 1,1,0 ",
       "2,1,0 2,1,0 timeout"},
      {"--fail-fast after a time-out", {{"t", &Hangs, "f", 1}, pass},
       {"--fail-fast", "--timeout", "0.3", "--test-threads", "1"}, false, 1, "F", "t FAILED", "TIMEOUT t",
       "1 test run: 0 passed, 1 failed, 1 not run", "TIMEOUT t", "result: 0 passed, 1 failed, 1 not run",
       "t:failed(time limit exceeded) p:ignored failed 0,1,1 ", "2,1,1 2,1,1 timeout"},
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
       "result: 1 passed, 1 failed (1 interrupted)", "p:ok s:failed(interrupted) failed 1,1,0 ", "2,1,0 2,1,0 interrupted"},
  };
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  // One case at a time, so the lines come in the table's order.
  auto fmt = [](std::vector<std::string> args, std::vector<std::string> more) {
    // A row that names --test-threads itself keeps its own value, so the option is not given
    // twice.
    if (std::find(args.begin(), args.end(), "--test-threads") == args.end()) {
      more.insert(more.end(), {"--test-threads", "1"});
    }
    // Both vectors are copies, so row.args is unchanged for the row's next run.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  for (const OutcomeRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = [&](std::vector<std::string> more, bool face = false) {
      // A new request for every run: one already raised would stop the next run before its cases
      // had their turn.
      StopRequest stop;
      g_stop = &stop;
      // Cases that fail by counting their calls must begin at zero in each output's run, or a
      // flaky case would pass straight away in the second one.
      g_calls.clear();
      return RunWith({fmt(row.args, more), face, row.stop ? &stop : nullptr}, row.cases);
    };
    Report o = run({"--junit", junit});
    // The stop rows expect 130, which is 128 plus SIGINT's 2, even where the case that raised the
    // stop passes and nothing failed.
    EXPECT_EQ(o.status, row.status) << o.out;
    std::string pretty;
    for (const std::string& l : Lines(o.out)) {
      std::smatch m;
      // Takes the first word of the outcome and drops the time or reason behind it, so "test x ...
      // FLAKY (1.0 s)" becomes "x FLAKY".
      if (std::regex_match(l, m, std::regex(R"(test (\w+) \.\.\. (\w+).*)"))) {
        pretty += (pretty.empty() ? "" : "|") + m[1].str() + " " + m[2].str();
      }
    }
    EXPECT_EQ(pretty, row.pretty) << o.out;
    EXPECT_EQ(Lines(o.out).back(), row.result) << o.out;
    const std::string xml = ReadAll(junit);
    std::string counts = JunitCounts(xml, "testsuites");
    // The space after the name keeps <testsuites> from matching. Each round has its own suite:
    // --repeat 3 with one failing round gives "3,1,0" for the run, then "1,0,0 1,1,0 1,0,0".
    for (size_t at = xml.find("<testsuite "); at != std::string::npos;
         at = xml.find("<testsuite ", at + 1)) {
      counts += " " + JunitCounts(xml, "testsuite", at);
    }
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    static const std::regex failure(R"re(<(failure|rerunFailure|flakyFailure) [^>]*type="(\w+)")re");
    for (std::sregex_iterator it(xml.begin(), xml.end(), failure), end; it != end; ++it) {
      const std::string element = (*it)[1];
      // A failure shows its type. An earlier attempt shows how its case ended instead: rerun if it
      // failed in the end, flaky-run if it passed. A case failing both attempts under --retries 1
      // thus gives "failure rerun".
      counts += " " + (element == "failure" ? (*it)[2].str() : element == "rerunFailure" ? "rerun" : "flaky-run");
    }
    EXPECT_EQ(counts, row.junit) << xml;

    o = run({"--format", "terse"});
    EXPECT_EQ(o.status, row.status);
    std::string terse;
    for (const std::string& l : Lines(o.out)) {
      // Takes just the lines made up wholly of outcome characters, joined in case they are spread
      // over several; failure details and the summary fall away.
      if (std::regex_match(l, std::regex("[.Fi]+"))) terse += l;
    }
    EXPECT_EQ(terse, row.terse) << o.out;
    EXPECT_EQ(Lines(o.out).back(), row.result) << o.out;

    o = run({"--format", "json"});
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(JsonSummary(o.out), row.json) << o.out;
    // Catches what JsonSummary passes over: any stray text among the events.
    for (const std::string& line : Lines(o.out)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;

    o = run({}, true);
    EXPECT_EQ(o.status, row.status);
    const std::string plain = Plain(o.out);
    // The rule splits the report in two, because the lines repeated under the summary have the
    // same form as the case lines above it and would otherwise be counted with them.
    const size_t summary = plain.find("────────────\n");
    // Has to end the test here: with npos the second substr below would throw.
    ASSERT_NE(summary, std::string::npos) << o.out;
    EXPECT_EQ(FaceLines(plain.substr(0, summary)), row.face) << plain;
    const std::vector<std::string> closing = Lines(plain.substr(summary));
    ASSERT_GE(closing.size(), 2u) << plain;
    // closing[0] is the rule itself and closing[1] the summary line.
    EXPECT_TRUE(closing[1].ends_with("] " + std::string(row.summary))) << closing[1];
    EXPECT_EQ(FaceLines(plain.substr(summary)), row.under) << plain;
    // The summary's word is green only for a run that failed nothing.
    EXPECT_TRUE(Has(o.out, row.status == 0 ? "\x1b[1;32mSummary" : "\x1b[1;31mSummary")) << o.out;
  }
}


// The report a run leaves while it runs: one error at every level, whatever the
// suite is called.
std::filesystem::path g_junit;
// Filled from inside a running case, since by the time RunWith returns the finished report is in
// the file.
std::string g_placeholder;
void ReadsTheReport() {
  g_placeholder = ReadAll(g_junit);
}

TEST(RunnerOutcomeTest, JunitPlaceholderAndReportCountAndEscapeAtEveryLevel) {
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  g_junit = dir.path() / "r.xml";
  const CaseRecord cases[] = {{"reads", &ReadsTheReport, "f", 1}, {"f", &FailsCheck, "f", 2}};
  Setting setting{{"--junit", g_junit.string()}};
  // The suite is named after the last part of the program's path, here a&b"<c>, which holds four
  // characters that XML needs escaped in a quoted attribute.
  setting.program = "/build/a&b\"<c>";
  Report o = RunWith(setting, cases);
  EXPECT_EQ(o.status, 1);
  const std::string escaped = "a&amp;b&quot;&lt;c&gt;";
  // The placeholder and the finished report must both escape the name, in the outer element and in
  // the suite.
  for (const std::string& xml : {g_placeholder, ReadAll(g_junit)}) {
    EXPECT_TRUE(Has(xml, "<testsuites name=\"" + escaped + "\"")) << xml;
    EXPECT_TRUE(Has(xml, "<testsuite name=\"" + escaped + "\"")) << xml;
    EXPECT_FALSE(Has(xml, "a&b")) << xml;
  }
  // One error, counted in the run and in its one suite.
  const std::string error = "tests=\"1\" failures=\"0\" errors=\"1\"";
  // The placeholder counts one test and one error although the table has two cases: it stands for
  // the run as a whole, not for its cases.
  const size_t first = g_placeholder.find(error);
  EXPECT_NE(first, std::string::npos) << g_placeholder;
  // Searching from one past the first match demands a second one, so the counts must stand in both
  // elements.
  EXPECT_NE(g_placeholder.find(error, first + 1), std::string::npos) << g_placeholder;
  for (const char* level : {"testsuites", "testsuite"}) {
    EXPECT_EQ(JunitCounts(ReadAll(g_junit), level), "2,1,0");
  }
}

// ---------------------------------------------------------------------------
// Time: each attempt has a clock of its own, and a case's time is all of them

double Seconds(const std::string& text) {
  // "?" is no number and std::stod would throw on it; -1 fails the range checks below instead.
  return text == "?" ? -1 : std::stod(text);
}

void SlowFirstAttemptFails() {
  const bool first = Calls("slow") == 0;
  // Together the attempts sleep for 1.0 s, 0.7 s and then 0.3 s.
  std::this_thread::sleep_for(first ? 700ms : 300ms);
  if (first) Fail("first attempt fails");
}

// The limit of 900 ms leaves room for either attempt alone but not for both. A clock shared
// between attempts would reach 1.0 s and time the case out, so status 0 shows that the retry
// started afresh.
TEST(RunnerOutcomeTest, EachAttemptIsTimedAndLimitedOnItsOwnClock) {
  // Under a limit between the second attempt's time and both attempts' time.
  const CaseRecord cases[] = {{"slow", &SlowFirstAttemptFails, "f", 1}};
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  g_calls.clear();
  Report o = RunWith({{"--retries", "1", "--timeout", "900ms", "--junit", junit}}, cases);
  EXPECT_EQ(o.status, 0) << o.out;
  // The time printed is the sum of both attempts, at least 1.0 s, hence the leading "1.".
  EXPECT_TRUE(Has(o.out, "test slow ... FLAKY (1.")) << o.out;
  const std::string xml = ReadAll(junit);
  const size_t testcase = xml.find("<testcase ");
  const size_t attempt = xml.find("<flakyFailure ");
  ASSERT_NE(attempt, std::string::npos) << xml;
  // Each element is cut at its own '>' before the attribute is read, so the time cannot come from
  // a later element.
  const double first = Seconds(Attribute(xml.substr(attempt, xml.find('>', attempt) - attempt), "time"));
  const double all = Seconds(Attribute(xml.substr(testcase, xml.find('>', testcase) - testcase), "time"));
  EXPECT_GE(first, 0.7) << xml;
  EXPECT_LT(first, 1.2) << xml;
  // The difference is the second attempt alone, about 0.3 s. If the case's time were just its last
  // attempt, it would be near -0.4; if the second attempt's clock had gone on from the first's, it
  // would be 1.0 or more.
  EXPECT_GE(all - first, 0.29) << xml;  // each rounded to a millisecond
  EXPECT_LT(all - first, 0.65) << xml;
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
    // Each row has a record file of its own, so nothing an earlier row left can be read as this
    // row's result.
    const std::filesystem::path record = dir.path() / (std::string(row.name) + ".last-run");
    StopRequest stop;
    g_stop = &stop;
    g_calls.clear();
    // The report itself is dropped; what counts here is the file the run leaves behind.
    RunWith({row.args, false, row.stop ? &stop : nullptr, record}, row.cases);
    std::string why;
    std::optional<RerunRecord> read = ReadRerunRecord(record, why);
    ASSERT_TRUE(read) << why;
    // Holds for the rows cut short by a failure or a stop as well.
    EXPECT_FALSE(read->incomplete);
    std::string passed;
    // The last row lists x before p but expects "p x", so the comparison relies on the names
    // coming back in name order, not in table order.
    for (const std::string& name : read->passed) passed += (passed.empty() ? "" : " ") + name;
    EXPECT_EQ(passed, row.passed);
  }
}

}  // namespace
}  // namespace testkit
