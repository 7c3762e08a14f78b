// The runner keeps control of a tool that misbehaves, end to end on the suite built
// against standin.sh: a leaked process fails its case and is killed, whether it
// stayed in its group, held the tool's output or became a daemon, a time-out
// returns even when a process outside the case's groups holds its pipes, a burst
// of SIGINTs is one stop that leaves a summary, this run's JUnit report and an
// empty TMPDIR, a run killed outright leaves no green report, output that never
// drains does not hold a SIGTERM, and a failed case shows what its tool runs did,
// whatever bytes they wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "leftovers.h"
#include "suite_run.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using suite_probe::RunSuite;
using suite_probe::SuiteRun;
using Clock = std::chrono::steady_clock;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ExpectNothingLeft(const SuiteRun& run) {
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << testing::PrintToString(run.left_in_tmpdir);
  EXPECT_TRUE(run.stray_processes.empty()) << testing::PrintToString(run.stray_processes);
}

TEST(RunnerControl, ProcessLeftRunningFailsItsCaseAndIsKilled) {
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all"}, {{"NATIVE_AVIK_STANDIN", "leak"}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
  EXPECT_FALSE(run.verdicts.at("native_stop_all").passed);
  // The case's checks all held: the leak alone fails it.
  EXPECT_TRUE(
      run.verdicts.at("native_stop_all").message.starts_with("leaked 1 process: sleep 30 (pid "))
      << run.verdicts.at("native_stop_all").message;
  ExpectNothingLeft(run);
}

// A sleep whose argument no other process on the machine has, so that what is left
// of it after the suite can be found even without any of the run's environment.
std::string UniqueSleep(int seconds) {
  static int count = 0;
  return std::to_string(seconds) + "." + std::to_string(::getpid()) + std::to_string(++count);
}

struct Escape {
  const char* mode;
  int seconds;
  const char* reason;  // what follows the process's name in the leak
};

// Each way a tool's process can get away from the tool: holding its output after it
// exited, as a daemon outside its group, and as one that cleared its environment too.
TEST(RunnerControl, EveryEscapeIsNamedKilledAndFailsItsCase) {
  const Escape kEscapes[] = {{"holder", 20, ", holding the tool's output after it exited"},
                             {"daemon", 50, ""},
                             {"bare-daemon", 50, ""}};
  for (const Escape& escape : kEscapes) {
    SCOPED_TRACE(escape.mode);
    const std::string sleep = UniqueSleep(escape.seconds);
    const auto start = Clock::now();
    SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all"},
                            {{"NATIVE_AVIK_STANDIN", escape.mode},
                             {"NATIVE_AVIK_STANDIN_SLEEP", sleep}});
    const auto took = Clock::now() - start;
    const std::vector<std::string> left = suite_probe::ProcessesWithArgument(sleep);
    for (const std::string& process : left) ::kill(std::stoi(process), SIGKILL);

    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
    ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
    const std::string& message = run.verdicts.at("native_stop_all").message;
    // The daemons may still be setsid's child when they are found.
    EXPECT_TRUE(message.starts_with("leaked 1 process: ")) << message;
    EXPECT_TRUE(Has(message, "sleep " + sleep + " (pid ")) << message;
    EXPECT_TRUE(message.ends_with(std::string(")") + escape.reason)) << message;
    // Found after the leak timeout, without --timeout: not after the sleep.
    EXPECT_LT(took, 10s) << suite_probe::Describe(run);
    EXPECT_TRUE(run.left_in_tmpdir.empty()) << testing::PrintToString(run.left_in_tmpdir);
  }
}

TEST(RunnerControl, PipeHolderIsFoundWithinASecondOfTheToolsEnd) {
  const std::string sleep = UniqueSleep(20);
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all", "--leak-timeout", "50ms"},
                          {{"NATIVE_AVIK_STANDIN", "holder"}, {"NATIVE_AVIK_STANDIN_SLEEP", sleep}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  // The case's own line: "test native_stop_all ... FAILED (0.12s)".
  const size_t at = run.result.out.find("test native_stop_all ... FAILED (");
  ASSERT_NE(at, std::string::npos) << run.result.out;
  const double seconds = std::stod(run.result.out.substr(at + 33));
  EXPECT_LT(seconds, 1.0) << run.result.out;
  EXPECT_TRUE(suite_probe::ProcessesWithArgument(sleep).empty());
}

// Where cgroups cannot be written the suite says so once and holds the cases'
// processes by their groups and as a subreaper: a daemon that kept the case's
// environment is still the case's leak, and one with nothing of its case left is
// killed at the end and fails the run.
TEST(RunnerControl, WithoutCgroupsOrphansAreAttributedOrFailTheRun) {
  const std::string wrapper = WITHOUT_CGROUPS;
  testkit::Command probe;
  probe.program = wrapper;
  probe.Arg("true");
  if (testkit::Run(probe).status.code() != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  {
    const std::string sleep = UniqueSleep(50);
    SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all"},
                            {{"NATIVE_AVIK_STANDIN", "daemon"}, {"NATIVE_AVIK_STANDIN_SLEEP", sleep}},
                            {wrapper});
    EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
    const std::string note = "note: cannot create a cgroup in ";
    EXPECT_TRUE(run.result.err.starts_with(note)) << run.result.err;
    EXPECT_TRUE(Has(run.result.err,
                    ": Read-only file system; each case's processes are held by their process "
                    "groups and by this process as their subreaper\n"))
        << run.result.err;
    EXPECT_EQ(run.result.err.find(note, 1), std::string::npos) << run.result.err;
    ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
    EXPECT_TRUE(Has(run.verdicts.at("native_stop_all").message, "sleep " + sleep + " (pid "))
        << run.verdicts.at("native_stop_all").message;
    EXPECT_TRUE(suite_probe::ProcessesWithArgument(sleep).empty());
  }
  // The leak no case answers for fails the run in every output, not in the status alone.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "pretty");
    const std::string sleep = UniqueSleep(50);
    std::vector<std::string> args = {"--exact", "native_stop_all"};
    if (json) args.insert(args.end(), {"--format", "json"});
    SuiteRun run = RunSuite(
        SUITE, args,
        {{"NATIVE_AVIK_STANDIN", "bare-daemon"}, {"NATIVE_AVIK_STANDIN_SLEEP", sleep}}, {wrapper});
    EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
    ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
    EXPECT_TRUE(run.verdicts.at("native_stop_all").passed);
    EXPECT_TRUE(Has(run.report_text, "name=\"run-failed\"")) << run.report_text;
    EXPECT_TRUE(Has(run.report_text, "<error message=\"unattributed leak: sleep " + sleep))
        << run.report_text;
    const std::string& out = run.result.out;
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    if (json) {
      EXPECT_TRUE(Has(last, "\"event\":\"failed\"")) << last;
      EXPECT_TRUE(Has(last, "\"run_failed\":[\"unattributed leak: sleep " + sleep)) << last;
    } else {
      EXPECT_TRUE(Has(out, "\nunattributed leak: sleep " + sleep + " (pid ")) << out;
      EXPECT_TRUE(last.starts_with("result: 1 passed, 0 failed, ")) << last;
      EXPECT_TRUE(last.ends_with(", run failed: unattributed leak\n")) << last;
    }
    EXPECT_TRUE(suite_probe::ProcessesWithArgument(sleep).empty());
  }
}

TEST(RunnerControl, TimeOutReturnsWhileAnEscapedProcessHoldsThePipes) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path pidfile = scratch.path() / "escaped.pid";
  const auto start = Clock::now();
  // A leak timeout longer than the time-out leaves the pipes to the time-out.
  SuiteRun run = RunSuite(
      SUITE, {"--exact", "native_stop_all", "--timeout", "2", "--leak-timeout", "60s"},
      {{"NATIVE_AVIK_STANDIN", "escape"}, {"NATIVE_AVIK_STANDIN_PIDFILE", pidfile.string()}});
  const auto took = Clock::now() - start;
  // The escaped process is outside every group of the case: this test ends it.
  const std::string pid = Slurp(pidfile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);

  EXPECT_LT(took, 8s) << suite_probe::Describe(run);
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
  EXPECT_EQ(run.verdicts.at("native_stop_all").message, "timed out after 2 s");
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << testing::PrintToString(run.left_in_tmpdir);
}

TEST(RunnerControl, FailedExitCheckShowsTheTranscript) {
  SuiteRun run =
      RunSuite(SUITE, {"--exact", "native_stop_all"}, {{"NATIVE_AVIK_STANDIN", "exit3"}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  const std::string& out = run.result.out;
  // The message keeps its text; the transcript follows it.
  EXPECT_TRUE(Has(out,
                  "---- native_stop_all ----\nstop --all should exit 0\n  observed: 3\n"
                  "  expected: 0\n---- native_stop_all transcript ----\nrun 1: \"" +
                      std::string(STANDIN) +
                      "\" \"stop\" \"--all\"\n  stdin: 0 bytes\n"
                      "  exit status: 3 after "))
      << out;
  EXPECT_TRUE(Has(out, "  stdout: \"some output\\n\"\n  stderr: \"STOPPED:all\\n\"\n")) << out;
  EXPECT_TRUE(Has(run.report_text, "<system-out>run 1: \"" + std::string(STANDIN) + "\" \"stop\""))
      << run.report_text;
  ExpectNothingLeft(run);
}

TEST(RunnerControl, NulAndEscapeSequenceInAMessageAreKeptAndShownEscaped) {
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all"}, {{"NATIVE_AVIK_STANDIN", "nul"}});
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  const std::string message = "stop_all stderr should contain 'STOPPED:all', got: before";
  EXPECT_TRUE(Has(run.result.out, message + "\\0after\\u{1b}[2J\n")) << run.result.out;
  EXPECT_FALSE(Has(run.result.out, "\x1b")) << run.result.out;
  ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u);
  EXPECT_TRUE(Has(run.verdicts.at("native_stop_all").message, "after"))
      << run.verdicts.at("native_stop_all").message;
}

// What `timeout -s INT` and a terminal's Ctrl-C do: one signal to the runner and
// one to its process group, moments apart. Both are one stop.
TEST(RunnerControl, SigintBurstIsOneStopLeavingSummaryThisRunsReportAndEmptyTmpdir) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path tmpdir = scratch.path() / "tmp";
  const fs::path report = scratch.path() / "report.xml";
  const fs::path mark = scratch.path() / "started";
  fs::create_directory(tmpdir);
  // An earlier run's green report, which this run must not leave standing.
  std::ofstream(report) << "<testsuites><testsuite><testcase name=\"native_stop_all\"/>"
                           "</testsuite></testsuites>\n";
  testkit::Command cmd = suite_probe::SuiteCommand(
      SUITE, {"--test-threads", "1", "native_stop", "--junit", report.string()},
      {{"NATIVE_AVIK_STANDIN", "slow"},
       {"NATIVE_AVIK_STANDIN_MARK", mark.string()},
       {"TMPDIR", tmpdir.string()}});
  testkit::Child suite = testkit::Spawn(cmd);
  const auto deadline = Clock::now() + 20s;
  while (!fs::exists(mark) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(mark)) << "the stand-in never started";
  ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(::kill(suite.pid(), SIGINT), 0);
  std::optional<testkit::RunResult> r = std::move(suite).CollectFor(10s);
  ASSERT_TRUE(r) << "the suite did not end within 10 s of SIGINT";

  EXPECT_EQ(r->status.code(), 130) << r->status.Describe() << "\n" << r->out << r->err;
  EXPECT_TRUE(Has(r->out, "test native_stop_all ... INTERRUPTED (")) << r->out;
  EXPECT_TRUE(Has(r->out, "\ninterrupted by SIGINT\n")) << r->out;
  EXPECT_TRUE(Has(r->out, "result: 0 passed, 1 failed (1 interrupted), 1 not run, 22 filtered out\n"))
      << r->out;
  const auto verdicts = suite_probe::ReadJunitVerdicts(report);
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_TRUE(verdicts.at("native_stop_all").message.starts_with("interrupted by SIGINT"))
      << verdicts.at("native_stop_all").message;
  EXPECT_FALSE(verdicts.at("native_stop_nonexistent").passed);
  EXPECT_TRUE(Has(Slurp(report), "not run: interrupted by SIGINT"));
  EXPECT_TRUE(suite_probe::EntriesOf(tmpdir).empty())
      << testing::PrintToString(suite_probe::EntriesOf(tmpdir));
  EXPECT_TRUE(suite_probe::ProcessesWithEnvEntry("TMPDIR=" + tmpdir.string()).empty());
}

// Starts the suite with stdout and stderr on a pipe of one page that nobody reads.
pid_t SpawnIntoStalledPipe(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, testkit::Fd& read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  read_end = testkit::Fd(fds[0]);
  testkit::Fd write_end(fds[1]);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<std::string> argv_text = {SUITE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, SUITE, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of `pid` once it ends within `limit`; nullopt (and the process
// killed) when it does not.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST(RunnerControl, OutputThatNeverDrainsDoesNotHoldSigterm) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path tmpdir = scratch.path() / "tmp";
  const fs::path report = scratch.path() / "report.xml";
  fs::create_directory(tmpdir);
  testkit::Fd unread;
  // Every passing round's transcript comes in the summary: far more than a page.
  const pid_t suite = SpawnIntoStalledPipe(
      {"--exact", "native_stop_all", "--repeat", "30", "--show-output", "--junit", report.string()},
      {"NATIVE_AVIK_STANDIN=stopped", "TMPDIR=" + tmpdir.string(), "PATH=/usr/bin:/bin"}, unread);
  ASSERT_GT(suite, 0);
  // The run is over once its report is written; then only the output is left.
  const auto deadline = Clock::now() + 60s;
  while (!Has(Slurp(report), "native_avik_standin round 30") && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(suite, SIGTERM), 0);
  const auto signalled = Clock::now();
  const std::optional<int> status = WaitFor(suite, 10s);
  ASSERT_TRUE(status) << "the suite did not end within 10 s of SIGTERM";
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(suite_probe::ReadJunitVerdicts(report).size(), 1u);
  EXPECT_TRUE(suite_probe::EntriesOf(tmpdir).empty())
      << testing::PrintToString(suite_probe::EntriesOf(tmpdir));
}

TEST(RunnerControl, ReportThatDoesNotFitIsNamedRemovedAndExitsWithItsOwnStatus) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path disk = scratch.path() / "disk";
  fs::create_directory(disk);
  // A placeholder fits in one page; the failures' transcripts do not.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  const fs::path report = disk / "report.xml";
  testkit::RunResult r = testkit::Run(suite_probe::SuiteCommand(
      SUITE, {"native_", "--skip", "poll", "--skip", "spool", "--junit", report.string()},
      {{"NATIVE_AVIK_STANDIN", "exit3"}}));
  EXPECT_EQ(r.status.code(), 3) << r.status.Describe() << "\n" << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "error: cannot write JUnit report to " + report.string() +
                             ": No space left on device\n"))
      << r.err;
  EXPECT_EQ(suite_probe::EntriesOf(disk), std::vector<std::string>{"report.xml"});
  const auto verdicts = suite_probe::ReadJunitVerdicts(report);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_FALSE(verdicts.begin()->second.passed);
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(RunnerControl, RunKilledOutrightLeavesNoGreenReportAndItsCasesToRerun) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path suite = scratch.path() / "native_avik";  // its own rerun record
  fs::copy_file(SUITE, suite);
  const fs::path tmpdir = scratch.path() / "tmp";
  const fs::path report = scratch.path() / "report.xml";
  const fs::path mark = scratch.path() / "started";
  fs::create_directory(tmpdir);
  const std::vector<std::string> one = {"--exact", "native_stop_all"};
  SuiteRun run = RunSuite(suite, one, {{"NATIVE_AVIK_STANDIN", "stopped"}});
  ASSERT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);

  std::vector<std::string> args = one;
  args.insert(args.end(), {"--junit", report.string()});
  testkit::Child killed = testkit::Spawn(suite_probe::SuiteCommand(
      suite, args,
      {{"NATIVE_AVIK_STANDIN", "slow"},
       {"NATIVE_AVIK_STANDIN_MARK", mark.string()},
       {"TMPDIR", tmpdir.string()}}));
  const auto deadline = Clock::now() + 20s;
  while (!fs::exists(mark) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(mark)) << "the stand-in never started";
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  killed.Wait();
  // Nothing was left to clean up after it: this test does.
  for (const std::string& stray : suite_probe::ProcessesWithEnvEntry("TMPDIR=" + tmpdir.string())) {
    ::kill(std::stoi(stray), SIGKILL);
  }
  const auto verdicts = suite_probe::ReadJunitVerdicts(report);
  ASSERT_EQ(verdicts.size(), 1u) << Slurp(report);
  EXPECT_FALSE(verdicts.begin()->second.passed) << Slurp(report);
  EXPECT_EQ(verdicts.count("native_stop_all"), 0u);

  std::vector<std::string> rerun = one;
  rerun.push_back("--rerun-failed");
  run = RunSuite(suite, rerun, {{"NATIVE_AVIK_STANDIN", "stopped"}});
  EXPECT_EQ(run.result.status.code(), 0) << suite_probe::Describe(run);
  EXPECT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
}

}  // namespace
