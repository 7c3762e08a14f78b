/*
 * Runs small tables of cases through RunCasesWith inside the test process and checks the exit
 * status and the text written to both output streams. RunTable supplies string streams, a made-up
 * environment, the terminal flag, the notice delay and an optional stop request, so that a test
 * can vary one of them alone. The case functions pass, fail, hang, leave a process behind or
 * request a stop. Some of them read globals, which a test has to set before each run that uses
 * them. Near the end, one table of outcomes is run twice per row to compare console, JUnit, JSON
 * and exit status with each other.
 */
#include "runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "check.h"
#include "child_process.h"
#include "interruption.h"
#include "rerun_record.h"
#include "runner_io.h"
#include "temp_dir.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// The result of one run. The two texts are taken after RunCasesWith has returned, so they hold all
// that the run wrote up to then.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The defaults describe a plain run: no colour, no stop request, and a notice delay of 60 s, which
// is longer than any case here is meant to last. A TERM passed in env is kept, since emplace does
// not replace an existing key.
Outcome RunTable(std::vector<std::string> args, std::span<const CaseRecord> cases,
                 std::map<std::string, std::string> env = {}, bool colour = false,
                 std::chrono::milliseconds notice = 60s, StopRequest* stop = nullptr) {
  // The program path comes first, as in argv. The usage text shows only its last component, which
  // MalformedOptionsAndShardsAreRefused checks.
  args.insert(args.begin(), "/build/native_avik");
  // A terminal here is a named one, unless the case says otherwise.
  env.emplace("TERM", "xterm-256color");
  std::ostringstream out, err;
  RunnerIo io{OutputWriter::StreamSink(out),
              OutputWriter::StreamSink(err),
              colour,
              [&env](const char* name) -> const char* {
                auto it = env.find(name);
                // An unset variable gives null and an empty one gives "", so the runner can tell
                // them apart. The pointer refers into env, which outlives the run.
                return it == env.end() ? nullptr : it->second.c_str();
              },
              notice,
              stop};
  int status = RunCasesWith(args, cases, io);
  return {status, out.str(), err.str()};
}

// A final newline adds no empty element, so back() is the last line that was printed. Empty text
// gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void Passes() {}
// Writes before it fails, so that a test can check that the message and the captured output are
// reported in separate sections.
void FailsCheck() {
  CaseOutput() << "diagnostic from the case\n";
  ExpectEq(1, 0, "setup should exit 0");
}
void ThrowsStd() {
  throw std::runtime_error("boom");
}
void ThrowsOther() {
  // An int has no what() to show, so the report can only say "unknown exception".
  throw 42;
}

// Two cases pass and three fail. The names are picked for substring filters: "passes" takes a and
// e, "throws" takes c and d. The order matters too, because shards are dealt out by position.
const CaseRecord kMixed[] = {
    {"a_passes", &Passes, "f.cpp", 1},        {"b_fails_check", &FailsCheck, "f.cpp", 2},
    {"c_throws_std", &ThrowsStd, "f.cpp", 3}, {"d_throws_other", &ThrowsOther, "f.cpp", 4},
    {"e_passes_too", &Passes, "f.cpp", 5},
};

TEST(RunnerTest, FailingCasesDoNotStopTheOthersAndAreReported) {
  Outcome o = RunTable({}, kMixed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  for (const char* line :
       {"test a_passes ... ok (", "test e_passes_too ... ok (", "test b_fails_check ... FAILED (",
        "test c_throws_std ... FAILED (", "test d_throws_other ... FAILED ("}) {
    EXPECT_TRUE(Has(o.out, line)) << line << "\n" << o.out;
  }
  // One string covers both sections, so this also checks that the output follows the message
  // directly.
  EXPECT_TRUE(Has(o.out,
                  "---- b_fails_check ----\nsetup should exit 0\n  observed: 1\n  expected: 0\n"
                  "---- b_fails_check output ----\ndiagnostic from the case\n"));
  EXPECT_TRUE(Has(o.out, "---- c_throws_std ----\nboom\n"));
  EXPECT_TRUE(Has(o.out, "---- d_throws_other ----\nunknown exception\n"));
  EXPECT_FALSE(Has(o.out, "\x1b"));
  std::vector<std::string> lines = Lines(o.out);
  // Stops here on short output, since the check of the line before the last would otherwise index
  // out of range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "result: 2 passed, 3 failed");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // measured time open.
  EXPECT_EQ(lines[lines.size() - 2].rfind("finished in ", 0), 0u);
}

TEST(RunnerTest, SelectionDecidesTheVerdict) {
  // Filters match substrings: a_passes and e_passes_too are taken, and the other three of the five
  // are filtered out. The failing cases do not run, hence status 0.
  Outcome o = RunTable({"passes"}, kMixed);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Lines(o.out).back(), "result: 2 passed, 0 failed, 3 filtered out");
  o = RunTable({"no_such_case"}, kMixed);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Lines(o.out).back(), "result: 0 passed, 0 failed, 5 filtered out");
  EXPECT_EQ(o.err,
            "warning: no case was selected: the filters match none of the 5 cases "
            "(--no-tests=fail makes this an error)\n");
  o = RunTable({"no_such_case", "--no-tests=fail"}, kMixed);
  // An empty selection has a status of its own, 4, which differs from a failed case (1) and a
  // usage error (2).
  EXPECT_EQ(o.status, 4);
  EXPECT_TRUE(Has(o.err, "error: no case was selected")) << o.err;
  o = RunTable({"no_such_case", "--no-tests", "pass"}, kMixed);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // A shard that gets nothing of a selection that is not empty is no mistake.
  o = RunTable({"--exact", "a_passes", "--no-tests=fail"}, kMixed,
               {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The selection is a_passes alone, at position 0, which belongs to shard 0. Shard 1 gets
  // nothing, yet the selection itself is not empty, so --no-tests=fail does not apply.
  EXPECT_EQ(Lines(o.out).back(), "result: 0 passed, 0 failed, 4 filtered out, 1 in other shards");
  // Both spellings of --skip add up: "throws" drops c and d, "fails" drops b, and only passing
  // cases remain.
  o = RunTable({"--skip", "throws", "--skip=fails"}, kMixed);
  EXPECT_EQ(o.status, 0);
  o = RunTable({"--exact", "b_fails_check"}, kMixed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Lines(o.out).back(), "result: 0 passed, 1 failed, 4 filtered out");
}

TEST(RunnerTest, IgnoredCaseIsNamedAndCountedButNotRun) {
  // The function throws, so a status of 0 shows that the ignored case was not called.
  CaseRecord ignored{"ignored_one", &ThrowsStd, "f.cpp", 9};
  ignored.ignored = true;
  CaseRecord with_reason = ignored;
  with_reason.name = "ignored_two";
  with_reason.ignore_reason = "needs a network";
  const CaseRecord cases[] = {ignored, {"a_passes", &Passes, "f.cpp", 1}};
  Outcome o = RunTable({}, cases);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "test ignored_one ... ignored\n")) << o.out;
  const CaseRecord reasoned[] = {with_reason};
  EXPECT_TRUE(Has(RunTable({}, reasoned).out, "test ignored_two ... ignored, needs a network\n"));
  const std::string json = RunTable({"--format=json"}, reasoned).out;
  EXPECT_TRUE(
      Has(json,
          R"({"type":"test","name":"ignored_two","event":"ignored","message":"needs a network"})"))
      << json;
  EXPECT_EQ(Lines(o.out).back(), "result: 1 passed, 0 failed, 1 ignored");
}

TEST(RunnerTest, ListPrintsOnlyTheSelectedNamesInTableOrder) {
  // A case is taken when either filter matches. The names still come in table order, so a and e
  // enclose c and d although "passes" was given first.
  Outcome o = RunTable({"--list", "passes", "throws"}, kMixed);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "a_passes: test\nc_throws_std: test\nd_throws_other: test\ne_passes_too: test\n"
            "\n4 tests, 0 benchmarks\n");
  o = RunTable({"--list", "--format", "terse"}, kMixed,
               {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}});
  // Shard 1 of 2 takes positions 1 and 3, that is b and d. The terse list leaves out the closing
  // count.
  EXPECT_EQ(o.out, "b_fails_check: test\nd_throws_other: test\n");
}

TEST(RunnerTest, MalformedOptionsAndShardsAreRefused) {
  Outcome o = RunTable({"--test-threads", "0"}, kMixed);
  // A malformed option ends with status 2 and leaves standard output empty; the explanation and
  // the usage go to the error stream.
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(Has(o.err, "--test-threads must be a positive number")) << o.err;
  EXPECT_TRUE(Has(o.err, "Usage: native_avik [OPTIONS] [FILTERS...]")) << o.err;
  // With three shards the valid indexes are 0 to 2, so 3 is refused. This gives status 1, unlike a
  // bad option, and also shows that the TEST_ names are read besides the GTEST_ ones.
  o = RunTable({}, kMixed, {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "3"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(Has(o.err, "TEST_SHARD_INDEX")) << o.err;
  o = RunTable({"--help"}, kMixed);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "--test-threads <n>"));
}

TEST(RunnerTest, ShardRunsItsPartAndTouchesTheStatusFile) {
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  std::string status_file = (dir.path() / "shard-status").string();
  Outcome o = RunTable({}, kMixed,
                       {{"GTEST_TOTAL_SHARDS", "2"},
                        {"GTEST_SHARD_INDEX", "0"},
                        {"GTEST_SHARD_STATUS_FILE", status_file}});
  EXPECT_EQ(o.status, 1);
  // Shard 0 of 2 takes positions 0, 2 and 4: a and e pass, c throws. That gives 2 passed and 1
  // failed, with b and d left to the other shard.
  EXPECT_EQ(Lines(o.out).back(), "result: 2 passed, 1 failed, 2 in other shards");
  EXPECT_TRUE(std::filesystem::exists(status_file));
}

// Cases that record how many of them run at the same time.
std::mutex g_mutex;
// These three are guarded by g_mutex while cases run. Tests read them after RunTable has returned.
// g_running falls back to 0 by itself, so only the other two are reset before a run.
int g_running = 0;
int g_most = 0;
std::vector<std::string> g_order;

// A case function takes no arguments, so the id is a template parameter and each instance is a
// function of its own that can record its name.
template <int kId>
void Tracked() {
  {
    std::lock_guard lock(g_mutex);
    g_most = std::max(g_most, ++g_running);
    g_order.push_back("t" + std::to_string(kId));
  }
  // Sleeps without the lock. Holding it here would make the cases wait for one another, and g_most
  // would stay at 1 with any number of threads.
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(g_mutex);
  --g_running;
}

const CaseRecord kTracked[] = {
    {"t0", &Tracked<0>, "f", 1}, {"t1", &Tracked<1>, "f", 2}, {"t2", &Tracked<2>, "f", 3},
    {"t3", &Tracked<3>, "f", 4}, {"t4", &Tracked<4>, "f", 5}, {"t5", &Tracked<5>, "f", 6},
};

TEST(RunnerTest, OneThreadRunsStrictlyInTableOrderNamingEachCaseFirst) {
  g_most = 0;
  g_order.clear();
  Outcome o = RunTable({"--test-threads", "1"}, kTracked);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(g_most, 1);
  EXPECT_EQ(g_order, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5"}));
  std::vector<std::string> lines = Lines(o.out);
  std::vector<std::string> case_lines;
  for (const std::string& l : lines) {
    // Cuts the line before its status, because the time that follows differs from run to run. A
    // line that is not "ok" stays whole and then fails the comparison.
    if (l.rfind("test ", 0) == 0) case_lines.push_back(l.substr(0, l.find(" ... ok")));
  }
  EXPECT_EQ(case_lines, (std::vector<std::string>{"test t0", "test t1", "test t2", "test t3",
                                                  "test t4", "test t5"}));
}

// Only grows during a run. A case that polls late still sees 3, even when the others have already
// left.
std::atomic<int> g_arrived{0};
void Rendezvous() {
  // Passes only when three cases are inside at the same time.
  ++g_arrived;
  // The deadline turns a run with too few threads into a failed case. Without it the first case
  // would wait forever for the others.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g_arrived < 3) {
    if (std::chrono::steady_clock::now() > deadline) Fail("fewer than three cases ran at once");
    std::this_thread::sleep_for(1ms);
  }
}

TEST(RunnerTest, SeveralThreadsRunCasesAtTheSameTime) {
  const CaseRecord cases[] = {
      {"r0", &Rendezvous, "f", 1}, {"r1", &Rendezvous, "f", 2}, {"r2", &Rendezvous, "f", 3}};
  // Has to be 0 before the run, or fewer than three cases could satisfy the loop.
  g_arrived = 0;
  Outcome o = RunTable({"--test-threads=3"}, cases);
  EXPECT_EQ(o.status, 0) << o.out;
}

void Talks() {
  CaseOutput() << "said at once\n";
}

TEST(RunnerTest, NocapturePrintsAtOnceAndColourOnlyWhenAsked) {
  const CaseRecord cases[] = {{"talks", &Talks, "f", 1}};
  Outcome o = RunTable({"--nocapture"}, cases);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "said at once\n"));
  o = RunTable({}, cases);
  // Without --nocapture the text is held back, and as the case passes it is not shown at the end
  // either.
  EXPECT_FALSE(Has(o.out, "said at once"));
  o = RunTable({}, kMixed, {}, true);
  EXPECT_TRUE(Has(o.out, "\x1b[32mok\x1b[0m"));
  EXPECT_TRUE(Has(o.out, "\x1b[31mFAILED\x1b[0m"));
  // The exact comparison also shows that the summary line carries no colour codes, even in a
  // coloured run.
  EXPECT_EQ(Lines(o.out).back(), "result: 2 passed, 3 failed");
}

void HangsInAChild() {
  // Written before blocking, so that the report of a timed-out case can be checked for output
  // captured up to that moment.
  CaseOutput() << "about to hang\n";
  RunResult r = testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
  Fail("sleep ended by " + r.status.Describe());
}
void HangsOnABackgroundChild() {
  // Blocks in Wait on a child started by Spawn, so the time limit is tested on this path as well
  // as on Run.
  Spawn(Command{"/bin/sleep", {"60"}, {}, {}}).Wait();
}
void Slow() {
  // Longer than the 1000 ms notice delay of its test, but short enough to pass soon after.
  std::this_thread::sleep_for(1300ms);
}

TEST(RunnerTest, TimeoutFailsTheCaseKillsItsChildrenAndGoesOn) {
  const CaseRecord cases[] = {{"hangs_in_a_child", &HangsInAChild, "f", 1},
                              {"hangs_on_background", &HangsOnABackgroundChild, "f", 2},
                              {"passes", &Passes, "f", 3}};
  auto start = std::chrono::steady_clock::now();
  // With one thread, the third case can start only after both hanging ones have been ended, so its
  // pass shows that the run goes on.
  Outcome o = RunTable({"--timeout", "1", "--test-threads", "1"}, cases);
  // Two limits of 1 s should take little more than 2 s. The wide bound allows for a slow machine
  // and still lies below the 60 s of a single sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.out,
                  "---- hangs_in_a_child ----\ntimed out after 1 s\n"
                  "---- hangs_in_a_child output ----\nabout to hang\n"))
      << o.out;
  EXPECT_TRUE(Has(o.out, "---- hangs_on_background ----\ntimed out after 1 s\n")) << o.out;
  // A killed run lasted until it was killed, however late it was reaped; it began
  // a little after its case, whose time the limit counts.
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex(R"(  (signal: 9 \(SIGKILL\)|killed by the runner) after (0\.9\d|1\.\d\d)s)")))
      << o.out;
  EXPECT_TRUE(Has(o.out, "test passes ... ok")) << o.out;
  EXPECT_EQ(Lines(o.out).back(), "result: 1 passed, 2 failed");
}

TEST(RunnerTest, NoticesACaseThatKeepsRunning) {
  const CaseRecord cases[] = {{"slow", &Slow, "f", 1}};
  // The last argument shortens the notice delay to 1 s. No --timeout is given, so the case
  // finishes and passes; the notice alone is no failure.
  Outcome o = RunTable({}, cases, {}, false, 1000ms);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "test slow has been running for over 1 seconds\n")) << o.out;
}

void FailsWithBytes() {
  // The length is needed because a string built from the bare literal would end at the NUL. The
  // count is 6 for "got: a", 1 for the NUL, 1 for b, 1 for the escape byte and 3 for "[2J", 12 in
  // all.
  Fail(std::string("got: a\0b\x1b[2J", 12));
}
void LeavesAProcess() {
  // The shell puts sleep in the background and exits, so Run returns while sleep is alive. The
  // redirections keep sleep from holding the run's output open.
  testkit::Run(Command{"/bin/sh", {"-c", "sleep 30 </dev/null >/dev/null 2>&1 &"}, {}, {}});
}

TEST(RunnerTest, MessageKeepsItsNulAndTheConsoleShowsControlsEscaped) {
  const CaseRecord cases[] = {{"bytes", &FailsWithBytes, "f", 1}};
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  const std::string junit = (dir.path() / "r.xml").string();
  Outcome o = RunTable({"--junit", junit}, cases);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.out, "---- bytes ----\ngot: a\\0b\\u{1b}[2J\n")) << o.out;
  EXPECT_FALSE(Has(o.out, "\x1b")) << o.out;
  std::ifstream in(junit);
  std::string xml(std::istreambuf_iterator<char>(in), {});
  // One notation for a NUL everywhere: the console's, the transcript's and JUnit's.
  EXPECT_TRUE(Has(xml, "got: a\\0b\\u{1b}[2J</failure>")) << xml;
}

TEST(RunnerTest, ProcessLeftRunningFailsTheCaseAndShowsItsRuns) {
  const CaseRecord cases[] = {{"leaves", &LeavesAProcess, "f", 1}};
  Outcome o = RunTable({}, cases);
  EXPECT_EQ(o.status, 1);
  // The expected text ends at the pid, which differs each time. The case function itself returns
  // normally, so the leftover process is the only reason for the failure.
  EXPECT_TRUE(Has(o.out, "---- leaves ----\nleaked 1 process: sleep 30 (pid ")) << o.out;
  EXPECT_TRUE(Has(o.out, "---- leaves transcript ----\nrun 1: \"/bin/sh\" \"-c\" ")) << o.out;
}

// Points to a StopRequest local to the running test, so a test has to set it before any run that
// calls StopsTheRunThenBlocks.
StopRequest* g_stop = nullptr;
void StopsTheRunThenBlocks() {
  // Makes the request directly on the object, so no real signal reaches the test process.
  g_stop->Request(SIGINT);
  // Released at once: the case's processes are killed and its reads woken.
  testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}

TEST(RunnerTest, StopRequestReportsInterruptedCasesAndExits128PlusSignal) {
  StopRequest stop;
  g_stop = &stop;
  const CaseRecord cases[] = {{"a_passes", &Passes, "f", 1},
                              {"b_stops", &StopsTheRunThenBlocks, "f", 2},
                              {"c_never_runs", &Passes, "f", 3}};
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  const std::string junit = (dir.path() / "r.xml").string();
  auto start = std::chrono::steady_clock::now();
  // One thread makes the outcome certain: a has finished, b is running and c has not started when
  // the stop comes.
  Outcome o = RunTable({"--test-threads", "1", "--junit", junit}, cases, {}, false, 60s, &stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // SIGINT is 2, so the status is 130, the value a shell reports for a process ended by that
  // signal.
  EXPECT_EQ(o.status, 128 + SIGINT);
  EXPECT_TRUE(Has(o.out, "test a_passes ... ok")) << o.out;
  EXPECT_TRUE(Has(o.out, "test b_stops ... INTERRUPTED")) << o.out;
  EXPECT_FALSE(Has(o.out, "test c_never_runs")) << o.out;
  EXPECT_TRUE(Has(o.out, "\ninterrupted by SIGINT\n")) << o.out;
  // The interrupted case counts as failed and is named again in brackets, so 1 + 1 + 1 covers the
  // three cases.
  EXPECT_EQ(Lines(o.out).back(), "result: 1 passed, 1 failed (1 interrupted), 1 not run");
  std::ifstream in(junit);
  std::string xml(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(Has(xml, "<failure message=\"interrupted by SIGINT\" type=\"interrupted\">")) << xml;
  // c has no line on the console, but the JUnit report still lists it, as skipped and with the
  // reason.
  EXPECT_TRUE(Has(xml, "<skipped message=\"not run: interrupted by SIGINT\"/>")) << xml;
}

TEST(RunnerTest, UnwritableJunitPathIsAUsageErrorBeforeAnythingRuns) {
  Outcome o = RunTable({"--junit", "/nonexistent-dir/r.xml"}, kMixed);
  EXPECT_EQ(o.status, 2);
  // The word belongs to the start of a run. Its absence shows that the path was tried before any
  // case began.
  EXPECT_FALSE(Has(o.out, "running")) << o.out;
  EXPECT_TRUE(Has(o.err, "cannot write JUnit report to /nonexistent-dir/r.xml: No such file"))
      << o.err;
}

// ---------------------------------------------------------------------------
// The options of other runners' users

std::atomic<int> g_flaky_calls{0};
void FailsOnce() {
  // The call that reads 0 fails. Starting the counter at 0 makes the first call fail; starting it
  // at -1 lets the first pass and makes the second fail.
  if (g_flaky_calls++ == 0) Fail("first attempt fails");
}

TEST(RunnerTest, JsonEventsParseBackAsLibtestWritesThem) {
  Outcome o = RunTable({"--format", "json", "--test-threads", "1"}, kMixed);
  EXPECT_EQ(o.status, 1);
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(o.out)) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    events.push_back(nlohmann::json::parse(line));
  }
  // One suite start, a start and an end for each of the five cases, and one suite end: 12 lines.
  ASSERT_EQ(events.size(), 1u + 2 * 5 + 1);
  EXPECT_EQ(events.front(),
            (nlohmann::json{{"type", "suite"}, {"event", "started"}, {"test_count", 5}}));
  EXPECT_EQ(events[1],
            (nlohmann::json{{"type", "test"}, {"event", "started"}, {"name", "a_passes"}}));
  EXPECT_EQ(events[2]["event"], "ok");
  EXPECT_TRUE(events[2]["exec_time"].is_number());
  EXPECT_FALSE(events[2].contains("stdout"));
  // Index 0 is the suite start, 1 and 2 belong to a_passes, 3 and 4 to b_fails_check. This holds
  // only with one thread, which keeps each pair together.
  const nlohmann::json& failed = events[4];
  EXPECT_EQ(failed["name"], "b_fails_check");
  EXPECT_EQ(failed["event"], "failed");
  // The event has one text field for a failure, so the message comes first and the captured output
  // follows it.
  EXPECT_EQ(failed["stdout"],
            "setup should exit 0\n  observed: 1\n  expected: 0\ndiagnostic from the case\n");
  const nlohmann::json& last = events.back();
  EXPECT_EQ(last["type"], "suite");
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["passed"], 2);
  EXPECT_EQ(last["failed"], 3);
  EXPECT_EQ(last["ignored"], 0);
  EXPECT_EQ(last["filtered_out"], 0);
  EXPECT_TRUE(last["exec_time"].is_number());
}

TEST(RunnerTest, TerseWritesACharacterPerCase) {
  for (const char* option : {"-q", "--format=terse"}) {
    Outcome o = RunTable({option, "--test-threads", "1"}, kMixed);
    EXPECT_EQ(o.status, 1);
    // One character per case in table order: a passes, b, c and d fail, e passes. More threads
    // could finish them in another order.
    EXPECT_TRUE(Has(o.out, "\n.FFF.\n")) << o.out;
    EXPECT_FALSE(Has(o.out, "test a_passes")) << o.out;
    EXPECT_EQ(Lines(o.out).back(), "result: 2 passed, 3 failed");
  }
}

TEST(RunnerTest, ColourFollowsTheOptionThenNoColorThenClicolorForceThenTheTerminalKind) {
  // The rows set the sources against each other. --color wins over NO_COLOR, NO_COLOR=1 over
  // CLICOLOR_FORCE=1, and that over CLICOLOR=0, a dumb TERM and a missing terminal. An empty
  // NO_COLOR counts as not set, and CLICOLOR_FORCE=0 forces nothing.
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool terminal;
    bool coloured;
  } cases[] = {
      {{}, {}, true, true},
      {{}, {}, false, false},
      {{}, {{"NO_COLOR", ""}}, true, true},
      {{}, {{"NO_COLOR", "1"}}, true, false},
      {{}, {{"CLICOLOR", "0"}}, true, false},
      {{}, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, true, true},
      {{}, {{"CLICOLOR_FORCE", "1"}}, false, true},
      {{}, {{"CLICOLOR_FORCE", "0"}}, false, false},
      {{}, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
      {{"--color", "always"}, {{"NO_COLOR", "1"}}, false, true},
      {{"--color=never"}, {{"CLICOLOR_FORCE", "1"}}, true, false},
      {{}, {{"TERM", "dumb"}}, true, false},
      {{}, {{"TERM", ""}}, true, false},
      {{}, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, true, true},
      {{"--color", "always"}, {{"TERM", "dumb"}}, true, true},
  };
  for (const auto& c : cases) {
    Outcome o = RunTable(c.args, kMixed, c.env, c.terminal);
    // kMixed has passing cases in each row, so a green "ok" is a sufficient sign of colour.
    EXPECT_EQ(Has(o.out, "\x1b[32mok\x1b[0m"), c.coloured)
        << testing::PrintToString(c.args) << " terminal " << c.terminal;
  }
}

void PassesTalking() {
  CaseOutput() << "said while passing\n";
}

TEST(RunnerTest, ShowOutputShowsWhatPassingCasesWrote) {
  const CaseRecord cases[] = {{"talks", &PassesTalking, "f", 1}};
  Outcome o = RunTable({}, cases);
  EXPECT_FALSE(Has(o.out, "said while passing")) << o.out;
  o = RunTable({"--show-output"}, cases);
  EXPECT_TRUE(Has(o.out, "successes:\n\n---- talks output ----\nsaid while passing\n")) << o.out;
}

TEST(RunnerTest, IgnoredAndIncludeIgnoredRunWhatLibtestRuns) {
  CaseRecord ignored{"ignored_fails", &ThrowsStd, "f.cpp", 9};
  ignored.ignored = true;
  const CaseRecord cases[] = {ignored, {"a_passes", &Passes, "f.cpp", 1}};
  Outcome o = RunTable({"--ignored"}, cases);
  // The ignored case throws, so status 1 proves that it ran. --ignored takes only such cases and
  // counts a_passes as filtered out.
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.out, "test ignored_fails ... FAILED")) << o.out;
  EXPECT_EQ(Lines(o.out).back(), "result: 0 passed, 1 failed, 1 filtered out");
  o = RunTable({"--include-ignored"}, cases);
  EXPECT_EQ(o.status, 1);
  // Nothing is left out here: the ignored case runs and fails beside the one that passes.
  EXPECT_EQ(Lines(o.out).back(), "result: 1 passed, 1 failed");
}

// Gives the case names in the order of their lines, which is the order of the run only with one
// thread.
std::vector<std::string> Order(const std::string& out) {
  std::vector<std::string> names;
  for (const std::string& l : Lines(out)) {
    // For "test a_passes ... ok" the dots are found at 13, and 13 - 5 leaves the 8 characters of
    // the name.
    if (l.rfind("test ", 0) == 0) names.push_back(l.substr(5, l.find(" ...") - 5));
  }
  return names;
}

TEST(RunnerTest, ShuffleSeedReplaysItsOrder) {
  Outcome first = RunTable({"--shuffle-seed", "7", "--test-threads", "1"}, kTracked);
  Outcome again = RunTable({"--shuffle-seed=7", "--test-threads", "1"}, kTracked);
  EXPECT_TRUE(Has(first.out, "shuffle seed: 7\n")) << first.out;
  // Compares two runs with each other and not with a fixed list, so the test does not depend on
  // how the shuffle works.
  EXPECT_EQ(Order(first.out), Order(again.out));
  // Rules out that the two orders are equal only because both are empty or cut short.
  EXPECT_EQ(Order(first.out).size(), 6u);
  Outcome shuffled = RunTable({"--shuffle", "--test-threads", "1"}, kTracked);
  EXPECT_TRUE(Has(shuffled.out, "shuffle seed: ")) << shuffled.out;
}

TEST(RunnerTest, FailFastStartsNothingAfterTheFirstFailure) {
  // With more threads, other cases could already be running when b fails, and the lists below
  // would not be certain.
  Outcome o = RunTable({"--fail-fast", "--test-threads", "1"}, kMixed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Order(o.out), (std::vector<std::string>{"a_passes", "b_fails_check"}));
  EXPECT_EQ(Lines(o.out).back(), "result: 1 passed, 1 failed, 3 not run");
  // An ignored case is no failure; a time-out is.
  CaseRecord ignored{"a_ignored", &ThrowsStd, "f", 1};
  ignored.ignored = true;
  const CaseRecord cases[] = {
      ignored, {"b_hangs", &HangsInAChild, "f", 2}, {"c_passes", &Passes, "f", 3}};
  o = RunTable({"--fail-fast", "--test-threads", "1", "--timeout", "1"}, cases);
  // a_ignored comes first and does not stop the run. b_hangs reaches the 1 s limit and does, so
  // c_passes is the one not run.
  EXPECT_EQ(Order(o.out), (std::vector<std::string>{"a_ignored", "b_hangs"})) << o.out;
  EXPECT_EQ(Lines(o.out).back(), "result: 0 passed, 1 failed, 1 not run, 1 ignored");
}

TEST(RunnerTest, RetriesMarkAPassAfterAFailureAsFlaky) {
  const CaseRecord cases[] = {{"flaky", &FailsOnce, "f", 1}};
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  const std::string junit = (dir.path() / "r.xml").string();
  g_flaky_calls = 0;
  Outcome o = RunTable({"--retries", "2", "--junit", junit}, cases);
  EXPECT_EQ(o.status, 0) << o.out;
  // Two retries would allow three attempts, but the second one passes and ends the series.
  EXPECT_EQ(g_flaky_calls, 2);
  EXPECT_TRUE(Has(o.out, "test flaky ... FLAKY (")) << o.out;
  EXPECT_TRUE(Has(o.out, "---- flaky attempt 1 ----\nfirst attempt fails\n")) << o.out;
  EXPECT_EQ(Lines(o.out).back(), "result: 1 passed (1 flaky), 0 failed");
  std::ifstream in(junit);
  std::string xml(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(Has(xml,
                  "<flakyFailure message=\"first attempt fails\" type=\"failure\" time=\"0.0"))
      << xml;
  EXPECT_TRUE(Has(xml, "<stackTrace>first attempt fails</stackTrace>")) << xml;
  // Without the reset FailsOnce would pass at once, and neither --flaky-fails nor the single
  // attempt further down would have a failure to act on.
  g_flaky_calls = 0;
  o = RunTable({"--retries", "1", "--flaky-fails"}, cases);
  EXPECT_EQ(o.status, 1);
  g_flaky_calls = 0;
  o = RunTable({}, cases);
  EXPECT_EQ(o.status, 1);
}

TEST(RunnerTest, RepeatCountsRoundsAndUntilFailStopsAtTheFirstFailingRound) {
  const CaseRecord cases[] = {{"flaky", &FailsOnce, "f", 1}, {"a_passes", &Passes, "f", 2}};
  // The three rounds read -1, 0 and 1, so only the second fails: 2 passed and 1 failed. A failure
  // in the middle also shows that --repeat alone goes on to the last round.
  g_flaky_calls = -1;
  Outcome o = RunTable({"--repeat", "3"}, cases);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(
      Has(o.out, "rounds: 3\n    flaky: 2 passed, 1 failed\n    a_passes: 3 passed, 0 failed\n"))
      << o.out;
  g_flaky_calls = -1;
  o = RunTable({"--repeat", "5", "--until-fail"}, cases);
  EXPECT_EQ(o.status, 1);
  // From -1 again, round 1 passes and round 2 fails, so three of the five rounds are left out.
  EXPECT_TRUE(Has(o.out, "rounds: 2\n    flaky: 1 passed, 1 failed\n")) << o.out;
}

// Lets one case fail in one run and pass in the next. Tests put it back to false at the end, since
// they share it.
std::atomic<bool> g_fixed{false};
void FailsUnlessFixed() {
  if (!g_fixed) Fail("not fixed yet");
}

// A run that keeps its rerun record at `record`.
Outcome RunWithRecord(const std::filesystem::path& record, std::span<const CaseRecord> cases,
                      std::vector<std::string> args) {
  args.insert(args.begin(), "/build/native_avik");
  std::ostringstream out, err;
  RunnerIo io{OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), false,
              [](const char*) -> const char* { return nullptr; }};
  io.rerun_record = record;
  int status = RunCasesWith(args, cases, io);
  return Outcome{status, out.str(), err.str()};
}

TEST(RunnerTest, RerunFailedRunsWhatFailedLastTime) {
  const CaseRecord cases[] = {{"a_passes", &Passes, "f", 1}, {"broken", &FailsUnlessFixed, "f", 2}};
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  const std::filesystem::path record = dir.path() / "suite.last-run";
  auto run = [&](std::vector<std::string> args) { return RunWithRecord(record, cases, args); };
  Outcome o = run({"--rerun-failed"});  // no record yet: everything runs
  EXPECT_EQ(Order(o.out).size(), 2u) << o.out;
  g_fixed = true;
  // The first run recorded the failure of "broken". It is the only case taken now, and as it
  // passes, the run after this one finds nothing to do.
  o = run({"--rerun-failed"});
  EXPECT_EQ(Order(o.out), std::vector<std::string>{"broken"}) << o.out;
  EXPECT_EQ(o.status, 0);
  o = run({"--rerun-failed"});
  EXPECT_TRUE(Order(o.out).empty()) << o.out;
  g_fixed = false;
}

// Where the sandbox of RemovedAfterItsCase lies, for the test to look at.
std::filesystem::path late_sandbox;

// Its sandbox goes while the process may open no more descriptors, so that the
// removal fails as it does when a machine runs out of them.
void RemovedAfterItsCase() {
  // Kept to restore the limit afterwards; it applies to the whole process, so the later tests need
  // it back.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // The inner scope makes the destructor of the sandbox run while the limit is 0. If it ended
    // after the limit was restored, the removal would simply succeed.
    TempDir sandbox = TempDir::CreateOwned("runner_test-");
    late_sandbox = sandbox.path();
    std::filesystem::create_directories(sandbox.path() / "a" / "b");
    // The stream is a temporary and closes at the end of this statement, before the limit drops.
    // The nested directories give the removal something to open.
    std::ofstream(sandbox.path() / "a" / "b" / "file") << "x";
    rlimit none = saved;
    // Only the soft limit changes. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(RunnerTest, SandboxThatCouldNotBeRemovedIsRemovedOnceTheCaseHasEnded) {
  const CaseRecord cases[] = {{"removed_late", &RemovedAfterItsCase, "f.cpp", 1}};
  Outcome o = RunTable({}, cases);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // An empty path would mean that the case did not get as far as making its sandbox, and the next
  // check would pass without testing anything.
  ASSERT_FALSE(late_sandbox.empty());
  EXPECT_FALSE(std::filesystem::exists(late_sandbox)) << late_sandbox;
}

}  // namespace
}  // namespace testkit

namespace testkit {
namespace {

// ---------------------------------------------------------------------------
// One table of outcomes, and every output following it

std::vector<nlohmann::json> Events(const std::string& out) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(out)) {
    // Lines that are not JSON are dropped, because parse would throw on them. A caller therefore
    // cannot use this to show that the output is pure JSON.
    if (nlohmann::json::accept(line)) events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

// libtest's invariants: one suite start/end pair per round; within it one test
// start/end pair per case, and passed + failed + ignored + measured = test_count.
void ExpectLibtestInvariants(const std::string& out, size_t rounds) {
  // `start` holds the start event of the open suite and is null between suites. The tests are
  // counted and not matched by name.
  size_t suites = 0, counted = 0, open_tests = 0;
  nlohmann::json start;
  for (const nlohmann::json& e : Events(out)) {
    if (e["type"] == "suite" && e["event"] == "started") {
      EXPECT_TRUE(start.is_null()) << out;
      // Both counters begin anew with each suite, so one round cannot make up for another.
      start = e, counted = 0, open_tests = 0;
    } else if (e["type"] == "suite") {
      ASSERT_FALSE(start.is_null()) << out;
      EXPECT_EQ(open_tests, 0u) << out;
      // Compares the end events seen with the promised count; the next check does the same for the
      // totals that the suite's end event states.
      EXPECT_EQ(counted, start["test_count"]) << out;
      EXPECT_EQ(e["passed"].get<size_t>() + e["failed"].get<size_t>() +
                    e["ignored"].get<size_t>() + e["measured"].get<size_t>(),
                start["test_count"])
          << out;
      start = nullptr, ++suites;
    } else if (e["event"] == "started") {
      ++open_tests;
    } else {
      // Has to come before the decrement: open_tests is unsigned, and 0 - 1 would wrap to a huge
      // value. As an ASSERT it leaves only this function, and the calling test goes on.
      ASSERT_GT(open_tests, 0u) << out;
      --open_tests, ++counted;
    }
  }
  // Not null here means that the last suite was started and not ended.
  EXPECT_TRUE(start.is_null()) << out;
  EXPECT_EQ(suites, rounds) << out;
}

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// search.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Ignored() {}

// One way for the case named "x" to end, with what each output has to show for it. An empty string
// stands for "must not appear".
struct OutcomeRow {
  const char* outcome;
  std::vector<CaseRecord> cases;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Whether the runner is handed the stop request; rows whose cases call StopsTheRunThenBlocks
  // need it.
  bool stop;
  const char* console;   // the case's line; "" when it has none
  const char* result;    // the summary's last line
  const char* junit;     // in the case's testcase; "" when it has none
  const char* json;      // the case's end event; "" when it has none
  int status;
};

TEST(RunnerTest, EveryOutcomeReadsTheSameOnConsoleJunitJsonAndExitStatus) {
  CaseRecord ignored{"x", &Ignored, "f", 1};
  ignored.ignored = true;
  const CaseRecord other{"other", &Passes, "f", 2};
  const std::vector<OutcomeRow> rows = {
      {"passed", {{"x", &Passes, "f", 1}}, {}, {}, false, "test x ... ok (",
       "result: 1 passed, 0 failed", "name=\"x\" time=\"0.0", "ok", 0},
      {"failed", {{"x", &FailsCheck, "f", 1}}, {}, {}, false, "test x ... FAILED (",
       "result: 0 passed, 1 failed", "<failure message=\"setup should exit 0\" type=\"failure\">",
       "failed", 1},
      {"flaky", {{"x", &FailsOnce, "f", 1}}, {"--retries", "1"}, {}, false, "test x ... FLAKY (",
       "result: 1 passed (1 flaky), 0 failed", "<flakyFailure message=\"first attempt fails\"",
       "ok", 0},
      {"flaky under --flaky-fails", {{"x", &FailsOnce, "f", 1}}, {"--retries", "1", "--flaky-fails"},
       {}, false, "test x ... FLAKY (", "result: 0 passed, 1 failed (1 flaky)",
       "<failure message=\"flaky: 1 attempt failed before attempt 2 passed, and --flaky-fails "
       "counts that as a failure\" type=\"flaky\">",
       "failed", 1},
      {"timed out", {{"x", &HangsInAChild, "f", 1}}, {"--timeout", "1"}, {}, false,
       "test x ... FAILED (", "result: 0 passed, 1 failed",
       "<failure message=\"timed out after 1 s\" type=\"timeout\">", "failed", 1},
      {"leaked", {{"x", &LeavesAProcess, "f", 1}}, {}, {}, false, "test x ... FAILED (",
       "result: 0 passed, 1 failed", "<failure message=\"leaked 1 process: sleep 30 (pid ",
       "failed", 1},
      {"interrupted", {{"x", &StopsTheRunThenBlocks, "f", 1}, other}, {"--test-threads", "1"}, {},
       true, "test x ... INTERRUPTED (", "result: 0 passed, 1 failed (1 interrupted), 1 not run",
       "<failure message=\"interrupted by SIGINT\" type=\"interrupted\">", "failed", 130},
      {"not run", {{"other", &StopsTheRunThenBlocks, "f", 1}, {"x", &Passes, "f", 2}},
       {"--test-threads", "1"}, {}, true, "", "result: 0 passed, 1 failed (1 interrupted), 1 not run",
       "<skipped message=\"not run: interrupted by SIGINT\"/>", "ignored", 130},
      {"ignored", {ignored}, {}, {}, false, "test x ... ignored", "result: 0 passed, 0 failed, 1 ignored",
       "<skipped/>", "ignored", 0},
      {"filtered out", {{"x", &Passes, "f", 1}, other}, {"--exact", "other"}, {}, false, "",
       "result: 1 passed, 0 failed, 1 filtered out", "", "", 0},
      {"in other shards", {{"x", &Passes, "f", 1}, other}, {},
       {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}}, false, "",
       "result: 1 passed, 0 failed, 1 in other shards", "", "", 0},
  };
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  const std::string junit = (dir.path() / "r.xml").string();
  for (const OutcomeRow& row : rows) {
    SCOPED_TRACE(row.outcome);
    // Each row runs twice, and the second run needs a request that no case has made yet.
    StopRequest stop, json_stop;
    g_stop = &stop;
    // The flaky rows need the first call to fail, in this run and again in the JSON run.
    g_flaky_calls = 0;
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--junit", junit});
    Outcome o = RunTable(args, row.cases, row.env, false, 60s, row.stop ? &stop : nullptr);
    EXPECT_EQ(o.status, row.status) << o.out;
    // A case that did not run has no line of its own.
    EXPECT_EQ(Has(o.out, "test x ... "), *row.console != '\0') << o.out;
    // An empty string is found in any text, so this says nothing for rows without a console line;
    // the check before it covers them.
    EXPECT_TRUE(Has(o.out, row.console)) << o.out;
    EXPECT_EQ(Lines(o.out).back(), row.result);
    const std::string xml = ReadAll(junit);
    const size_t testcase = xml.find("name=\"x\"");
    EXPECT_EQ(testcase != std::string::npos, *row.junit != '\0') << xml;
    if (testcase != std::string::npos) {
      // Cuts out the element of "x", so that a match in another case does not count. For the last
      // case the second find gives npos, and substr then runs to the end of the text.
      EXPECT_TRUE(Has(xml.substr(testcase, xml.find("<testcase", testcase + 1) - testcase),
                      row.junit))
          << xml;
    }

    g_stop = &json_stop;
    g_flaky_calls = 0;
    args = row.args;
    args.insert(args.end(), {"--format", "json"});
    o = RunTable(args, row.cases, row.env, false, 60s, row.stop ? &json_stop : nullptr);
    EXPECT_EQ(o.status, row.status) << o.out;
    ExpectLibtestInvariants(o.out, 1);
    std::string event;
    for (const nlohmann::json& e : Events(o.out)) {
      // The start event is passed over, so `event` keeps how the case ended. It stays empty for a
      // case that was filtered out or left to another shard.
      if (e["type"] == "test" && e["name"] == "x" && e["event"] != "started") event = e["event"];
    }
    EXPECT_EQ(event, row.json) << o.out;
  }
}

TEST(RunnerTest, JsonKeepsLibtestsInvariantsPerRoundAndAfterAStop) {
  // Makes the flaky case fail in the second round, so the suites cover both verdicts.
  g_flaky_calls = -1;
  const CaseRecord cases[] = {{"flaky", &FailsOnce, "f", 1}, {"a_passes", &Passes, "f", 2}};
  Outcome o = RunTable({"--repeat", "3", "--format", "json"}, cases);
  EXPECT_EQ(o.status, 1);
  ExpectLibtestInvariants(o.out, 3);

  StopRequest stop;
  g_stop = &stop;
  const CaseRecord stopped[] = {{"a_passes", &Passes, "f", 1},
                                {"b_stops", &StopsTheRunThenBlocks, "f", 2},
                                {"c_never_runs", &Passes, "f", 3}};
  o = RunTable({"--test-threads", "1", "--format", "json", "--repeat", "2"}, stopped, {}, false,
               60s, &stop);
  EXPECT_EQ(o.status, 130);
  // Two rounds were asked for, but the stop comes in the first, and the second writes no suite at
  // all.
  ExpectLibtestInvariants(o.out, 1);
  const nlohmann::json end = Events(o.out).back();
  EXPECT_EQ(end["event"], "failed");
  EXPECT_EQ(end["passed"], 1);
  EXPECT_EQ(end["failed"], 1);
  // The case that was not run counts as ignored here, so that 1 + 1 + 1 still equals the test
  // count of 3.
  EXPECT_EQ(end["ignored"], 1);
  EXPECT_TRUE(Has(o.out, R"("name":"c_never_runs","event":"ignored","message":"not run: interrupted by SIGINT")"))
      << o.out;
}

TEST(RunnerTest, RerunRecordForgetsACaseOnlyWhenItPasses) {
  const CaseRecord cases[] = {{"a_passes", &Passes, "f", 1},
                              {"broken", &FailsUnlessFixed, "f", 2},
                              {"c_passes", &Passes, "f", 3}};
  TempDir dir = TempDir::CreateOwned("kit-runner-");
  const std::filesystem::path record = dir.path() / "suite.last-run";
  // The three runs of a kind share one record file, so each result depends on the runs before it
  // and their order must stay.
  auto run = [&](std::vector<std::string> args) { return RunWithRecord(record, cases, args); };
  g_fixed = false;
  Outcome o = run({"--rerun-failed"});
  EXPECT_EQ(o.err, "--rerun-failed: no record of an earlier run, so every selected case runs\n");
  EXPECT_EQ(Order(o.out).size(), 3u) << o.out;
  // A filtered run that passes forgets nothing about the cases it did not take.
  o = run({"a_passes"});
  EXPECT_EQ(o.status, 0);
  o = run({"--rerun-failed"});
  // "broken" is still remembered although the last run passed, because that run took a_passes
  // alone.
  EXPECT_EQ(Order(o.out), std::vector<std::string>{"broken"}) << o.out;
  // A run that never reached its end counts for nothing: its cases run again.
  RecordRunStarting(record, {"a_passes"});
  o = run({"--rerun-failed", "--test-threads", "1"});
  // a_passes is back because its recorded start has no end, and "broken" because its failure still
  // stands. One thread makes the order certain.
  EXPECT_EQ(Order(o.out), (std::vector<std::string>{"a_passes", "broken"})) << o.out;
  g_fixed = true;
  o = run({"--rerun-failed"});
  // a_passes has passed since and is forgotten. "broken" is taken for its earlier failure, passes
  // now, and leaves the next run empty.
  EXPECT_EQ(Order(o.out), std::vector<std::string>{"broken"}) << o.out;
  o = run({"--rerun-failed"});
  EXPECT_TRUE(Order(o.out).empty()) << o.out;
  EXPECT_EQ(o.err, "--rerun-failed: nothing to rerun: every selected case passed when it last ran\n");
  EXPECT_EQ(o.status, 0);
  g_fixed = false;
}

}  // namespace
}  // namespace testkit
