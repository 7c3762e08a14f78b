// What fails the run itself, rather than a case, fails it in every output: the
// console's closing lines, the face's Summary, JSON's last suite event, JUnit, and
// the exit status; a run that ends before any case ran replaces the report too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "check.h"
#include "json_events.h"
#include "junit.h"
#include "report.h"
#include "run_table_test_support.h"
#include "temp_dir.h"
#include "terminal_face.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// One green round per row, with `faults` as what went wrong around it. `named` is compared byte
// for byte, both as the tail of the plain result line and as the text that is painted on its own
// in the coloured outputs.
struct FaultRow {
  const char* name;
  std::vector<RunFault> faults;
  const char* named;  // what the result line ends with
};

// The last row has three faults of two kinds: the result line names each kind once, in the order
// first met, while the console and JSON checks still expect all three messages.
const std::vector<FaultRow> kFaultRows = {
    {"unattributed leak",
     {{"unattributed leak", "unattributed leak: sleep 50 (pid 4242)"}},
     "run failed: unattributed leak"},
    {"sandbox not removed",
     {{"sandbox not removed", "cannot remove /tmp/native_avik-sandbox-Ab12: Too many open files"}},
     "run failed: sandbox not removed"},
    {"both, one named once",
     {{"unattributed leak", "unattributed leak: sleep 50 (pid 4242)"},
      {"unattributed leak", "unattributed leak: sleep 51 (pid 4243)"},
      {"sandbox not removed", "cannot remove /tmp/x: Device or resource busy"}},
     "run failed: unattributed leak, sandbox not removed"},
};

CaseResult Passed(std::string_view name) {
  CaseResult r;
  r.name = name;
  r.passed = true;
  return r;
}

// The search resumes one character after the last match began, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RunFailureTest, EveryOutputOfAGreenRoundNamesWhatFailedTheRun) {
  const std::vector<CaseResult> round = {Passed("a")};
  // The tally comes from the case results alone, so it is the same for every row; the faults reach
  // the outputs only through `totals`.
  const Tally tally = Count(round, false);
  for (const FaultRow& row : kFaultRows) {
    SCOPED_TRACE(row.name);
    RunTotals totals;
    totals.faults = row.faults;

    // The counts stay at 1 passed, 0 failed: a fault is added after them and is not counted as a
    // failed case.
    EXPECT_EQ(ResultLine(tally, totals), std::string("result: 1 passed, 0 failed, ") + row.named);
    // With colour on, the red starts right before the fault text and is reset right after it, so
    // the counts are not part of that span.
    EXPECT_TRUE(Contains(ResultLine(tally, totals, true),
                         std::string("\x1b[31m") + row.named + "\x1b[0m"));
    const std::string face = FaceSummary(tally, totals, 1s, true);
    // The heading takes the failure colour although no case failed.
    EXPECT_TRUE(Contains(face, Paint("Summary", kFaceFail, true))) << face;
    EXPECT_TRUE(Contains(face, "1 test run: ")) << face;
    EXPECT_TRUE(Contains(face, Paint(row.named, kFaceFail, true))) << face;

    const nlohmann::json end = nlohmann::json::parse(JsonSuiteFinished(tally, totals, 1s));
    EXPECT_EQ(end["event"], "failed");
    // One entry per fault, repeats included, so the last row expects 3 here against 2 kinds in its
    // result line. An ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(end["run_failed"].size(), row.faults.size());
    EXPECT_EQ(end["run_failed"][0], row.faults[0].message);

    // The console's closing lines: each fault in full, then the result line.
    std::ostringstream out, err;
    {
      // The inner scope destroys the reporter and the writer, after Finish(), before `out` is
      // read.
      OutputWriter writer(OutputWriter::StreamSink(out), OutputWriter::StreamSink(err));
      Reporter reporter(writer, ReportStyle{});
      reporter.Summary(round, 1s, totals);
      writer.Finish([] { return false; }, 0ms);
    }
    const std::vector<std::string> lines = LinesOf(out.str());
    ASSERT_GE(lines.size(), row.faults.size() + 2) << out.str();
    EXPECT_EQ(lines.back(), ResultLine(tally, totals));
    // The newlines on both sides require each message to fill a line of its own, and not the very
    // first line of the output.
    for (const RunFault& f : row.faults) EXPECT_TRUE(Contains(out.str(), "\n" + f.message + "\n"));

    // JUnit: the round as it was, and an error testcase for the run, counted.
    for (size_t rounds : {0u, 1u, 2u}) {
      // Zero rounds stands for a run that ended before any case ran; two gives more than one
      // suite, so the place of the extra testcase can be told.
      SCOPED_TRACE(rounds);
      const JunitRun run{.suite_name = "suite", .faults = row.faults};
      const std::vector<JunitRound> all(rounds, JunitRound{round, 1s, "2026-01-01T00:00:00"});
      std::ostringstream xml;
      WriteJunit(xml, run, all);
      const std::string text = xml.str();
      // One testcase stands for the run however many faults or rounds there are; the last row's
      // three faults still give one, and one error.
      EXPECT_EQ(Occurrences(text, "name=\"run-failed\""), 1u) << text;
      EXPECT_TRUE(Contains(text, "<error message=\"" + row.faults[0].message + "\" type=\"" +
                                     row.faults[0].kind + "\">"))
          << text;
      // Each round holds one case and the run adds one, so 0, 1 and 2 rounds give tests="1", "2"
      // and "3".
      EXPECT_TRUE(Contains(text, "<testsuites name=\"suite\" tests=\"" +
                                     std::to_string(rounds + 1) + "\" failures=\"0\" errors=\"1\""))
          << text;
      // In the last suite, whose counts include it.
      EXPECT_EQ(Occurrences(text, "errors=\"1\""), 2u) << text;
      // The space after the tag name keeps the search from matching the root <testsuites>. With no
      // rounds a suite must still be written, or rfind() gives npos and this fails.
      EXPECT_GT(text.find("name=\"run-failed\""), text.rfind("<testsuite ")) << text;
    }
  }
}

// What a run fault names (a folder, a command line) reaches the console and XML
// with its control bytes escaped.
TEST(RunFailureTest, AFaultsTextIsEscapedOnTheConsoleAndInXml) {
  const std::vector<CaseResult> round = {Passed("a")};
  RunTotals totals;
  totals.faults = {{"sandbox not removed", "cannot remove /tmp/x\r\x1b[2J: Device or resource busy"}};
  std::ostringstream out, err;
  {
    OutputWriter writer(OutputWriter::StreamSink(out), OutputWriter::StreamSink(err));
    Reporter reporter(writer, ReportStyle{});
    reporter.Summary(round, 1s, totals);
    writer.Finish([] { return false; }, 0ms);
  }
  EXPECT_TRUE(Contains(out.str(), "\ncannot remove /tmp/x\\r\\u{1b}[2J: Device or resource busy\n"))
      << out.str();
  std::ostringstream xml;
  const JunitRound rounds[] = {{round, 1s, "t"}};
  // The faults go in raw, so the escaping checked below is done by WriteJunit itself.
  WriteJunit(xml, JunitRun{.suite_name = "s", .faults = totals.faults}, rounds);
  for (const std::string& text : {out.str(), xml.str()}) {
    EXPECT_FALSE(Contains(text, "\r")) << text;
    EXPECT_FALSE(Contains(text, "\x1b")) << text;
  }
}

void Passes() {}

// A single case that passes, so a nonzero status cannot come from a case. The "none of the 1
// cases" message expected below depends on this table's size.
const CaseRecord kOne[] = {{"a_passes", &Passes, "f.cpp", 1}};

// `error` is matched from the start of the message attribute, so it may be just the beginning of a
// longer message.
struct EarlyEnd {
  const char* name;
  std::vector<std::string> args;  // "REPORT" stands for the report's path
  std::map<std::string, std::string> env;
  int status;
  const char* error;  // in the report's <error>
  bool json;          // the options parse, so a JSON run can say so
};

// A run that ends before any case ran leaves no earlier report standing, and says
// why in each output it has.
TEST(RunFailureTest, RunThatEndsBeforeRunningReplacesTheReportWithAFailingOne) {
  TempDir dir = TempDir::CreateOwned("kit-run-failure-");
  const std::string report = (dir.path() / "report.xml").string();
  // The parent folder is never created, so touching the status file fails.
  const std::string no_folder = (dir.path() / "missing" / "status").string();
  // The statuses differ by cause: 1 for a bad shard setting, 4 for an empty selection, 2 for
  // options that do not parse. The byte \xff is expected back as U+FFFD (ef bf bd), since it
  // cannot stand in UTF-8 text.
  const std::vector<EarlyEnd> rows = {
      {"no shards", {"--junit", "REPORT"}, {{"GTEST_TOTAL_SHARDS", "0"}, {"GTEST_SHARD_INDEX", "0"}},
       1, "invalid GTEST_TOTAL_SHARDS '0': expected a positive number", true},
      {"a total that is not UTF-8", {"--junit", "REPORT"},
       {{"GTEST_TOTAL_SHARDS", "\xff"}, {"GTEST_SHARD_INDEX", "0"}}, 1,
       "invalid GTEST_TOTAL_SHARDS '\xef\xbf\xbd': expected a positive number", true},
      {"an index without a total", {"--junit", "REPORT"}, {{"TEST_SHARD_INDEX", "1"}}, 1,
       "TEST_SHARD_INDEX is set without TEST_TOTAL_SHARDS", true},
      {"a status file that cannot be made", {"--junit", "REPORT"},
       {{"TEST_SHARD_STATUS_FILE", no_folder}}, 1, "cannot touch shard status file", true},
      {"no case selected under --no-tests=fail", {"--junit", "REPORT", "nothing", "--no-tests=fail"},
       {}, 4, "no case was selected: the filters match none of the 1 cases", true},
      {"a malformed option after --junit", {"--junit", "REPORT", "--timeout", "soon"}, {}, 2,
       "--timeout must be a duration", false},
      {"a malformed option before --junit=", {"--bogus", "--junit=REPORT"}, {}, 2,
       "unknown option '--bogus'", false},
      {"a malformed option under XML_OUTPUT_FILE", {"--retries", "x"},
       {{"XML_OUTPUT_FILE", report}}, 2, "--retries must be", false},
  };
  for (const EarlyEnd& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool json : {false, true}) {
      if (json && !row.json) continue;
      SCOPED_TRACE(json ? "json" : "pretty");
      // Written afresh on each pass, so a failing report left by the pass before cannot satisfy
      // the checks. The temporary stream closes at the end of the statement, before the run
      // starts.
      std::ofstream(report) << "<testsuites tests=\"1\" failures=\"0\" errors=\"0\"/>\n";
      std::vector<std::string> args;
      for (const std::string& a : row.args) {
        args.push_back(a == "REPORT" ? report : a == "--junit=REPORT" ? "--junit=" + report : a);
      }
      if (json) args.insert(args.end(), {"--format", "json"});
      const TableRun o = RunTableWith(args, kOne, {.env = row.env});
      EXPECT_EQ(o.status, row.status) << o.err;
      EXPECT_TRUE(Contains(o.err, "error: ")) << o.err;
      const std::string xml = SlurpFile(report);
      EXPECT_TRUE(Contains(xml, "name=\"run-failed\"")) << xml;
      EXPECT_TRUE(Contains(xml, "<error message=\"" + std::string(row.error))) << xml;
      EXPECT_TRUE(Contains(xml, "errors=\"1\"")) << xml;
      // This is how the green report written above ends; finding it would mean that the old text
      // survived.
      EXPECT_FALSE(Contains(xml, "errors=\"0\"/>")) << xml;
      EXPECT_FALSE(Contains(xml, "\xff")) << xml;
      if (json) {
        const std::vector<std::string> lines = LinesOf(o.out);
        // One event before the closing one and no more: no case may have reported anything.
        ASSERT_EQ(lines.size(), 2u) << o.out;
        const nlohmann::json end = nlohmann::json::parse(lines.back());
        EXPECT_EQ(end["event"], "failed");
        EXPECT_TRUE(Contains(end["run_failed"][0].get<std::string>(), row.error)) << o.out;
      }
    }
  }
}

// The runner's own lines name what anyone may have set (an option, a variable, a
// report's path); their control bytes reach stderr escaped, as a tool's do.
TEST(RunFailureTest, TheRunnersOwnDiagnosticsEscapeWhatTheyName) {
  TempDir dir = TempDir::CreateOwned("kit-run-failure-");
  const std::string odd = "x\r\x1b[2J";
  // The folder with the control bytes in its name is never made, so opening the report fails and
  // the message has to name that path.
  const std::string unwritable = (dir.path() / (odd + "-missing") / "report.xml").string();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // what stderr must hold, escaped
  };
  const std::vector<Row> rows = {
      {"an unknown option", {"--" + odd}, {}, "error: unknown option '--x\\r\\u{1b}[2J'\n"},
      {"a shard variable", {}, {{"GTEST_TOTAL_SHARDS", odd}, {"GTEST_SHARD_INDEX", "0"}},
       "error: invalid GTEST_TOTAL_SHARDS 'x\\r\\u{1b}[2J': expected a positive number\n"},
      {"a report's path", {"--junit", unwritable}, {}, "\\r\\u{1b}[2J-missing/report.xml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TableRun o = RunTableWith(row.args, kOne, {.env = row.env});
    EXPECT_NE(o.status, 0);
    EXPECT_TRUE(Contains(o.err, row.line)) << o.err;
    // Checks all of stderr, not just the expected line, so a raw byte in any other message fails
    // too.
    EXPECT_FALSE(Contains(o.err, "\r")) << o.err;
    EXPECT_FALSE(Contains(o.err, "\x1b")) << o.err;
  }
}

}  // namespace
}  // namespace testkit
