// The suite's command line, end to end on the built suite: selection by filter,
// --exact and --skip, --list, one-thread ordering, failures that do not stop the
// run, malformed options, and sharding. Selections are read from the JUnit report
// of a real run, so they show what ran, not what was meant to.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "suite_cases.h"
#include "suite_run.h"
#include "temp_dir.h"

namespace {

using suite_probe::RunSuite;
using suite_probe::SuiteRun;

// Built from the verdicts of the JUnit report, so a run that wrote no report gives an empty list.
// The order of running is lost here; tests that care about it use ReportOrder on the printed
// output instead.
std::vector<std::string> Ran(const SuiteRun& run) {
  std::vector<std::string> names;
  for (const auto& [name, verdict] : run.verdicts) names.push_back(name);
  return names;  // sorted, as the map keeps them
}

// Works on its own copy, so the caller's list keeps its order. It brings an expected list into the
// order that Ran returns, which lets the two be compared directly.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The case names of the report's "test <name> ..." lines, in the order printed.
std::vector<std::string> ReportOrder(const std::string& report) {
  std::vector<std::string> names;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("test ")) continue;
    // The name sits between the five characters of "test " and the first " ...". In "test
    // native_setup ... ok" the end is 17, so substr(5, 12) gives native_setup. A line without "
    // ..." adds no name.
    size_t end = line.find(" ...");
    if (end != std::string::npos) names.push_back(line.substr(5, end - 5));
  }
  return names;
}

// For tests that need only the exit status and output, or that give a --junit of their own. Unlike
// RunSuite it adds no report option and no private TMPDIR, so the suite sees exactly these
// arguments.
testkit::RunResult RunPlain(std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return testkit::Run(suite_probe::SuiteCommand(SUITE, std::move(args), env));
}

// Both checks are non-fatal, so a run that left files as well as processes reports the two lists
// together.
void ExpectNothingLeft(const SuiteRun& run) {
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << testing::PrintToString(run.left_in_tmpdir);
  EXPECT_TRUE(run.stray_processes.empty()) << testing::PrintToString(run.stray_processes);
}

TEST(SuiteCli, FilterSelectsEveryCaseWhoseNameHoldsIt) {
  // Filters match anywhere in a name: "poll" finds one case that ends in it and one that has it in
  // the middle. "native_deliver" is a whole name itself, yet still selects the three longer names
  // that begin with it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> selections = {
      {"native_list",
       {"native_list_empty", "native_list_one_default_terse", "native_list_one_verbose_full"}},
      {"native_deliver",
       {"native_deliver", "native_deliver_no_target",
        "native_deliver_with_both_args_backward_compat",
        "native_deliver_without_from_arg_resolution_error"}},
      {"poll", {"deferred_send_does_not_wake_idle_poll", "native_poll_and_deliver"}},
  };
  for (const auto& [filter, expected] : selections) {
    SuiteRun run = RunSuite(SUITE, {filter});
    EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
    // Compares the full list, so a case selected in excess fails the test just as a missing one
    // does.
    EXPECT_EQ(Ran(run), Sorted(expected)) << "filter " << filter;
    ExpectNothingLeft(run);
  }
}

// An empty selection has two outcomes: a warning with status 0 by default, and status 4 once
// --no-tests=fail is given. Status 4 keeps it apart from the 1 of a failed case and the 2 of a
// malformed option.
TEST(SuiteCli, FilterMatchingNothingWarnsOrFailsAsAsked) {
  SuiteRun run = RunSuite(SUITE, {"no_case_is_named_like_this"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_TRUE(run.verdicts.empty()) << testing::PrintToString(Ran(run));
  // The whole of stderr is compared, so no other message may appear beside the warning. The 24 in
  // it has to follow the size of the case table.
  EXPECT_EQ(run.result.err,
            "warning: no case was selected: the filters match none of the 24 cases "
            "(--no-tests=fail makes this an error)\n");
  run = RunSuite(SUITE, {"no_case_is_named_like_this", "--no-tests=fail"});
  EXPECT_EQ(run.result.status.code(), 4) << suite_probe::Describe(run);
}

// Each CTest test of one case runs that case, whatever shard the job is.
TEST(SuiteCli, PerCaseCtestTestIgnoresTheJobsShard) {
  // The -R value is a regular expression, hence the escaped dot and the two anchors, which keep
  // longer names out. -V makes ctest print the test's command line and output, and the searches
  // below depend on both.
  testkit::Command ctest{CTEST_COMMAND,
                         {"--test-dir", SUITE_TEST_DIR, "-R", "^native_avik\\.native_setup$", "-V"},
                         {},
                         {}};
  // ctest passes its environment on to the tests it starts, so this imitates a CI job that runs as
  // the second of two shards.
  ctest.Env("GTEST_TOTAL_SHARDS", "2").Env("GTEST_SHARD_INDEX", "1");
  testkit::RunResult r = testkit::Run(ctest);
  EXPECT_EQ(r.status.code(), 0) << r.out << r.err;
  // One passed and 23 filtered out add up to the table's 24, so the named case ran and was not
  // dropped by the shard.
  EXPECT_NE(r.out.find("result: 1 passed, 0 failed, 23 filtered out"), std::string::npos) << r.out;
  // Found in the command line that -V prints. With this option a test whose case name no longer
  // matches ends with status 4 instead of passing with nothing run.
  EXPECT_NE(r.out.find("--no-tests=fail"), std::string::npos) << r.out;
}

TEST(SuiteCli, FifoReportWithoutAReaderIsRefusedBeforeAnythingRuns) {
  testkit::TempDir scratch = testkit::TempDir::Create("suite_cli-");
  const std::string fifo = (scratch.path() / "report.fifo").string();
  // No process opens this FIFO for reading. A plain open for writing would block until one did,
  // while a non-blocking open fails at once with ENXIO, whose text is the "No such device or
  // address" expected below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testkit::Command cmd = suite_probe::SuiteCommand(SUITE, {"--exact", "native_setup", "--junit", fifo});
  // The ten-second limit turns a suite that blocks on the FIFO into a failed assertion instead of
  // a test that hangs.
  std::optional<testkit::RunResult> r = testkit::Spawn(cmd).CollectFor(std::chrono::seconds(10));
  ASSERT_TRUE(r) << "the suite waited for a reader of its report";
  EXPECT_EQ(r->status.code(), 2) << r->out << r->err;
  // Nothing on stdout means the refusal came before the first line of the run's own report, and so
  // before a case could start.
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "error: cannot write JUnit report to " + fifo +
                        ": No such device or address (a FIFO that nobody reads)\n");
  // A report to the pipe the caller reads still works.
  testkit::RunResult piped = RunPlain({"--exact", "native_setup", "--junit", "/dev/stdout"});
  // The readable report and the XML share one pipe here, so the checks look for pieces of each
  // rather than compare the whole output.
  EXPECT_EQ(piped.status.code(), 0) << piped.err;
  EXPECT_NE(piped.out.find("result: 1 passed"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("<testcase classname=\"native_avik\" name=\"native_setup\""),
            std::string::npos)
      << piped.out;
}

TEST(SuiteCli, ListPrintsEveryNameInTableOrderThenTheCount) {
  testkit::RunResult r = RunPlain({"--list"});
  std::string expected;
  // Built in table order and compared unsorted, so a listing in another order fails.
  for (std::string_view name : suite_probe::kSuiteCases) expected += std::string(name) + ": test\n";
  EXPECT_EQ(r.status.code(), 0);
  // Each name line already ends in a newline, so the extra one stands for the blank line before
  // the count. With -q both the blank line and the count are gone.
  EXPECT_EQ(r.out, expected + "\n24 tests, 0 benchmarks\n");
  r = RunPlain({"--list", "-q"});
  EXPECT_EQ(r.out, expected);
}

TEST(SuiteCli, ExactMatchesWholeNamesOnly) {
  // As plain filters these two would select five cases: four names holding native_deliver, and
  // native_setup through its prefix native_setu. With --exact only one is left, and the word that
  // matches nothing does not make the run fail.
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_deliver", "native_setu"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_EQ(Ran(run), std::vector<std::string>{"native_deliver"});
}

TEST(SuiteCli, SkipLeavesOutEveryCaseWhoseNameHoldsIt) {
  // The filter selects four cases, "no_target" takes away one and "without" another, which leaves
  // two. The two spellings of --skip are mixed to show that both work and that their effects add
  // up.
  SuiteRun run = RunSuite(SUITE, {"native_deliver", "--skip", "no_target", "--skip=without"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_EQ(Ran(run), Sorted({"native_deliver", "native_deliver_with_both_args_backward_compat"}));
}

TEST(SuiteCli, OneThreadRunsInTableOrder) {
  // Every case but the two slow poll cases and the deferred one.
  SuiteRun run =
      RunSuite(SUITE, {"--test-threads", "1", "native_", "--skip", "poll", "--skip", "spool"});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  std::vector<std::string> expected;
  // Repeats the selection by hand on the table. The deferred case lacks the native_ prefix, and
  // the poll and spool names are skipped, so 21 of the 24 names remain in table order.
  for (std::string_view name : suite_probe::kSuiteCases) {
    if (name.starts_with("native_") && name.find("poll") == std::string_view::npos &&
        name.find("spool") == std::string_view::npos) {
      expected.emplace_back(name);
    }
  }
  // Neither side is sorted, because the order is what is being tested. It can be read from the
  // output since a single thread finishes one case before it starts the next.
  EXPECT_EQ(ReportOrder(run.result.out), expected) << run.result.out;
}

TEST(SuiteCli, FailingCaseDoesNotStopTheOthers) {
  // One at a time, so the case after the failing one demonstrably runs after it.
  SuiteRun run = RunSuite(FAULTY_SUITE, {"--test-threads", "1", "native_stop", "native_setup"},
                          {{"AVIK_FAULT", "stop_exit_3"}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  // native_setup comes first although it is the last filter given: the table decides the order,
  // not the command line. The failing case is in the middle, so native_stop_nonexistent shows that
  // the run went on.
  EXPECT_EQ(
      ReportOrder(run.result.out),
      (std::vector<std::string>{"native_setup", "native_stop_all", "native_stop_nonexistent"}));
  // Fatal, because at() below throws for a name that the report lacks.
  ASSERT_EQ(run.verdicts.size(), 3u);
  EXPECT_TRUE(run.verdicts.at("native_setup").passed);
  EXPECT_FALSE(run.verdicts.at("native_stop_all").passed);
  EXPECT_TRUE(run.verdicts.at("native_stop_nonexistent").passed);
  EXPECT_NE(run.result.out.find("2 passed, 1 failed"), std::string::npos) << run.result.out;
  ExpectNothingLeft(run);
}

TEST(SuiteCli, MalformedOptionEndsWithStatus2AndRunsNothing) {
  const std::vector<std::vector<std::string>> malformed = {
      {"--test-threads", "0"}, {"--test-threads", "two"},
      {"--test-threads"},      {"--skip"},
      {"--no-such-option"},    {"--junit"},
  };
  for (const std::vector<std::string>& args : malformed) {
    // RunPlain matters here. RunSuite would append its own --junit and path, so a trailing option
    // that lacks its value, such as --skip, would take "--junit" as that value and no longer be
    // the malformed input meant.
    testkit::RunResult r = RunPlain(args);
    EXPECT_EQ(r.status.code(), 2) << testing::PrintToString(args) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("running"), std::string::npos) << testing::PrintToString(args);
  }
}

TEST(SuiteCli, ThreeShardsRunEveryCaseExactlyOnce) {
  std::vector<std::string> ran;
  for (int index = 0; index < 3; ++index) {
    SuiteRun run = RunSuite(
        SUITE, {}, {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", std::to_string(index)}});
    EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
    // 24 cases over three shards make eight each. A change in the number of cases changes this
    // figure too.
    EXPECT_EQ(run.verdicts.size(), 8u) << "shard " << index;
    // Ran returns a new vector that the loop keeps alive to its end, so the names can be moved out
    // of it.
    for (std::string& name : Ran(run)) ran.push_back(std::move(name));
  }
  std::vector<std::string> all(suite_probe::kSuiteCases.begin(), suite_probe::kSuiteCases.end());
  // Sorting keeps duplicates, so a case run by two shards shows up as clearly as one that no shard
  // ran.
  EXPECT_EQ(Sorted(ran), Sorted(all));

  // Indexes start at 0, so with three shards the last one is 2 and an index of 3 is out of range.
  // This ends with status 1, not the 2 of a malformed option.
  testkit::RunResult bad = RunPlain({}, {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "3"}});
  EXPECT_EQ(bad.status.code(), 1) << bad.err;
}

// ---------------------------------------------------------------------------
// The options of other runners' users

TEST(SuiteCli, JsonStreamParsesBackWithTheFilteredOutCount) {
  testkit::RunResult r = RunPlain({"--format", "json", "native_list"});
  EXPECT_EQ(r.status.code(), 0) << r.out << r.err;
  std::vector<nlohmann::json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // accept reports bad JSON without throwing, so the offending line can be shown. An empty line
    // or plain text mixed into the stream fails here too.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    events.push_back(nlohmann::json::parse(line));
  }
  // Three cases give eight events: the first and last frame the whole run, which leaves two for
  // each case, one of them its "ok".
  ASSERT_EQ(events.size(), 8u) << r.out;
  EXPECT_EQ(events.front()["event"], "started");
  EXPECT_EQ(events.front()["test_count"], 3);
  size_t ok = 0;
  // Each match adds 1. The check on the type counts results of single cases only, since the
  // closing event of the run is also named "ok".
  for (const nlohmann::json& e : events) ok += e["type"] == "test" && e["event"] == "ok";
  EXPECT_EQ(ok, 3u);
  EXPECT_EQ(events.back()["event"], "ok");
  EXPECT_EQ(events.back()["passed"], 3);
  // The table's 24 less the three selected. The plain report is then checked for the same numbers,
  // so the two formats have to agree.
  EXPECT_EQ(events.back()["filtered_out"], 21);

  r = RunPlain({"native_list"});
  EXPECT_NE(r.out.find("result: 3 passed, 0 failed, 21 filtered out\n"), std::string::npos)
      << r.out;
}

TEST(SuiteCli, ShuffleSeedGivesTheSameOrderTwice) {
  // One thread makes the printed order the order of running. The four filters select 3 + 2 + 1 + 1
  // = 7 cases.
  const std::vector<std::string> args = {
      "--shuffle-seed", "42",          "--test-threads", "1",
      "native_list",    "native_stop", "native_setup",   "native_session_resume_empty"};
  SuiteRun first = RunSuite(SUITE, args);
  SuiteRun again = RunSuite(SUITE, args);
  EXPECT_EQ(first.result.status.code(), 0) << suite_probe::Describe(first);
  EXPECT_NE(first.result.out.find("shuffle seed: 42\n"), std::string::npos);
  EXPECT_EQ(ReportOrder(first.result.out), ReportOrder(again.result.out));
  // The names printed must be those in the JUnit report, so shuffling neither loses a case nor
  // runs one twice.
  EXPECT_EQ(Sorted(ReportOrder(first.result.out)), Ran(first));
  EXPECT_EQ(Ran(first).size(), 7u);
}

TEST(SuiteCli, RetriesMarkAStandInThatFailsOnceAsFlaky) {
  testkit::TempDir scratch = testkit::TempDir::Create("suite_cli-");
  const std::string mark = (scratch.path() / "mark").string();
  std::ofstream(mark).close();  // the first answer is the wrong one
  SuiteRun run =
      RunSuite(STANDIN_SUITE, {"--exact", "native_stop_all", "--retries", "2"},
               {{"NATIVE_AVIK_STANDIN", "alternate"}, {"NATIVE_AVIK_STANDIN_MARK", mark}});
  // Two retries allow three attempts. The first fails and the second passes, so the case counts as
  // passed and the run ends with 0, while the report still shows the failure.
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_NE(run.result.out.find("test native_stop_all ... FLAKY ("), std::string::npos)
      << run.result.out;
  EXPECT_NE(run.result.out.find("stop --all should exit 0\n  observed: 3"), std::string::npos)
      << run.result.out;
  // The failed attempt keeps its own transcript.
  EXPECT_NE(run.report_text.find("<flakyFailure message=\"stop --all should exit 0\" type="),
            std::string::npos)
      << run.report_text;
  EXPECT_NE(run.report_text.find("<system-out>run 1: \""), std::string::npos) << run.report_text;
  // A flakyFailure element does not turn the verdict into a failure.
  EXPECT_TRUE(run.verdicts.at("native_stop_all").passed);
}

TEST(SuiteCli, RetriesThatAllFailAreAFailureWithEveryAttemptInJunit) {
  SuiteRun run = RunSuite(STANDIN_SUITE, {"--exact", "native_stop_all", "--retries", "2"},
                          {{"NATIVE_AVIK_STANDIN", "exit3"}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  EXPECT_FALSE(run.verdicts.at("native_stop_all").passed);
  const std::string& xml = run.report_text;
  size_t reruns = 0, transcripts = 0;
  // Counts the matches by searching again from one character past the last hit. Without that step
  // the same hit would be found for ever.
  for (size_t at = 0; (at = xml.find("<rerunFailure message=\"stop --all should exit 0\"", at)) !=
                      std::string::npos;
       ++at) {
    ++reruns;
  }
  for (size_t at = 0; (at = xml.find("<system-out>run 1: \"", at)) != std::string::npos; ++at) {
    ++transcripts;
  }
  // The first failure is the case's own, and each of the two retries adds a rerunFailure. That
  // makes three attempts, hence two reruns but three transcripts.
  EXPECT_EQ(reruns, 2u) << xml;
  EXPECT_EQ(transcripts, 3u) << xml;  // each attempt's own
  // The first and last attempts stand for the rest: attempt 3 in the output proves that both
  // retries were used.
  for (const char* attempt : {"---- native_stop_all attempt 1 ----\nstop --all should exit 0",
                              "---- native_stop_all attempt 3 ----\nstop --all should exit 0"}) {
    EXPECT_NE(run.result.out.find(attempt), std::string::npos) << run.result.out;
  }
}

TEST(SuiteCli, RepeatUntilFailStopsAtTheFirstFailingRound) {
  testkit::TempDir scratch = testkit::TempDir::Create("suite_cli-");
  // The mark is only named, not created, so the first round passes and the second fails. The run
  // then stops after two of the five rounds allowed.
  const std::string mark = (scratch.path() / "mark").string();
  SuiteRun run =
      RunSuite(STANDIN_SUITE, {"--exact", "native_stop_all", "--repeat", "5", "--until-fail"},
               {{"NATIVE_AVIK_STANDIN", "alternate"}, {"NATIVE_AVIK_STANDIN_MARK", mark}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  EXPECT_NE(run.result.out.find("rounds: 2\n    native_stop_all: 1 passed, 1 failed\n"),
            std::string::npos)
      << run.result.out;
}

TEST(SuiteCli, RerunFailedRunsOnlyWhatFailedInTheLastRun) {
  // The record lives beside the executable, so this test runs a copy of its own.
  testkit::TempDir scratch = testkit::TempDir::Create("suite_cli-");
  const std::filesystem::path suite = scratch.path() / "native_avik";
  std::filesystem::copy_file(STANDIN_SUITE, suite);
  const std::vector<std::string> pair = {"--exact", "native_cleanup_session_empty",
                                         "native_stop_all"};
  SuiteRun run = RunSuite(suite, pair);  // the quiet stand-in fails native_stop_all
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  EXPECT_EQ(run.verdicts.size(), 2u);

  std::vector<std::string> rerun = pair;
  rerun.push_back("--rerun-failed");
  run = RunSuite(suite, rerun, {{"NATIVE_AVIK_STANDIN", "stopped"}});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_EQ(Ran(run), std::vector<std::string>{"native_stop_all"});

  run = RunSuite(suite, rerun);
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_TRUE(run.verdicts.empty()) << testing::PrintToString(Ran(run));
  EXPECT_NE(run.result.out.find("24 filtered out"), std::string::npos) << run.result.out;
  EXPECT_NE(run.result.err.find("nothing to rerun"), std::string::npos) << run.result.err;
}

// A machine short of descriptors or threads: the run says so once, runs fewer
// cases at a time (or on its main thread), passes, and leaves nothing behind.
TEST(SuiteCli, ARunShortOfDescriptorsOrThreadsSaysSoOnceAndStillPasses) {
  struct Shortage {
    std::string limit;  // prlimit's option
    std::vector<std::string> args;
    // Expected start of stderr. Two of the entries break off early, so that the rest of the
    // message may differ from machine to machine.
    std::string note;
  } shortages[] = {
      // The deferred case's seconds of sleeps add nothing here.
      {"--nofile=64", {"--test-threads", "8", "--skip", "deferred"},
       "note: RLIMIT_NOFILE is 64 and a running case needs up to 16 descriptors: running "},
      {"--nofile=36", {"--test-threads", "2", "--skip", "deferred"},
       "note: RLIMIT_NOFILE is 36 and a running case needs up to 16 descriptors: running 1 case "
       "at a time instead of 2\n"},
      // A thread's stack as large as RLIMIT_STACK cannot be mapped.
      {"--stack=1099511627776", {"--test-threads", "2", "native_list"},
       "note: cannot start a thread: Resource temporarily unavailable (RLIMIT_NPROC "},
  };
  // Eight cases at 16 descriptors would need 128, well over 64. Two would need 32, which is below
  // 36, yet one at a time is expected: the runner does not give the whole limit to its cases.
  for (const Shortage& shortage : shortages) {
    SCOPED_TRACE(shortage.limit);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's own start-up fails with such a stack limit, before any of ours.
    if (shortage.limit.starts_with("--stack")) continue;
#endif
    // prlimit sets the limit and then becomes the suite, so the shortage holds for that run and
    // not for this test process.
    SuiteRun run = RunSuite(SUITE, shortage.args, {}, {"/usr/bin/prlimit", shortage.limit});
    EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
    EXPECT_TRUE(run.result.err.starts_with(shortage.note)) << run.result.err;
    // Said once; only a thread that cannot start is told each time, with its fallback.
    if (shortage.limit.starts_with("--nofile")) {
      // The search starts at 1 to step over the note that opens the text; a further one would be a
      // repeat.
      EXPECT_EQ(run.result.err.find("note:", 1), std::string::npos) << run.result.err;
    } else {
      EXPECT_NE(run.result.err.find("; running the cases one at a time on the main thread"),
                std::string::npos)
          << run.result.err;
    }
    for (const auto& [name, verdict] : run.verdicts) EXPECT_TRUE(verdict.passed) << name;
    // Without this, a run that reported no cases would pass the loop above unnoticed.
    EXPECT_FALSE(run.verdicts.empty());
    ExpectNothingLeft(run);
  }
}

}  // namespace
