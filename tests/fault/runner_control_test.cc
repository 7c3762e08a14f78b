// The runner keeps control of a tool that misbehaves, end to end on the suite built
// against standin.sh: a leaked process fails its case and is killed, whether it
// stayed in its group, held the tool's output or became a daemon, a time-out
// returns even when a process outside the case's groups holds its pipes, a burst
// of SIGINTs is one stop that leaves a summary, this run's JUnit report and an
// empty TMPDIR, a run killed outright leaves no green report, output that never
// drains does not hold a SIGTERM, and a failed case shows what its tool runs did,
// whatever bytes they wrote. A tool that joins the runner's own group is still
// killed, every fatal signal stops the run as SIGINT does, and neither cgroups a
// tool makes nor the sandbox of a run killed outright are left for good.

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
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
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

// Where cgroups cannot be written: the wrapper, or nullopt (and a skip) when no
// mount namespace can be made here.
std::optional<std::vector<std::string>> WithoutCgroups() {
  testkit::Command probe;
  probe.program = WITHOUT_CGROUPS;
  probe.Arg("true");
  if (testkit::Run(probe).status.code() != 0) return std::nullopt;
  return std::vector<std::string>{WITHOUT_CGROUPS};
}

// `cmd` run through `wrapper`, as RunSuite does.
testkit::Command Wrapped(testkit::Command cmd, const std::vector<std::string>& wrapper) {
  if (wrapper.empty()) return cmd;
  cmd.args.insert(cmd.args.begin(), cmd.program);
  cmd.args.insert(cmd.args.begin(), wrapper.begin() + 1, wrapper.end());
  cmd.program = wrapper.front();
  return cmd;
}

// Waits until `count` processes have `arg` among their arguments.
bool AwaitProcesses(const std::string& arg, size_t count) {
  const auto deadline = Clock::now() + 20s;
  while (suite_probe::ProcessesWithArgument(arg).size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The tool and its child move into the runner's own group, where their group's
// kill never reaches them: a time-out and a stop still end both, with cgroups and
// without, and only then does the transcript call the tool killed.
TEST(RunnerControl, ToolThatJoinsTheRunnersGroupIsStillKilledAtATimeOutAndAStop) {
  std::vector<std::optional<std::vector<std::string>>> wrappers = {std::vector<std::string>{},
                                                                   WithoutCgroups()};
  for (const auto& wrapper : wrappers) {
    if (!wrapper) {
      std::cerr << "no mount namespace can be made here: the run without cgroups is left out\n";
      continue;
    }
    SCOPED_TRACE(wrapper->empty() ? "with cgroups" : "without cgroups");
    const std::string sleep = UniqueSleep(20);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"NATIVE_AVIK_STANDIN", "rejoin"},
        {"NATIVE_AVIK_STANDIN_SLEEP", sleep},
        {"NATIVE_AVIK_STANDIN_REJOIN", REJOIN_GROUP}};
    {
      const auto start = Clock::now();
      SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all", "--timeout", "2"}, env, *wrapper);
      EXPECT_LT(Clock::now() - start, 8s) << suite_probe::Describe(run);
      EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
      ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
      EXPECT_EQ(run.verdicts.at("native_stop_all").message, "timed out after 2 s");
      // Reaped already, or still to be reaped, it was ended by the runner's kill.
      EXPECT_TRUE(std::regex_search(
          run.result.out,
          std::regex(R"(\n  (killed by the runner|signal: 9 \(SIGKILL\)) after [12]\.\d\ds\n)")))
          << run.result.out;
      EXPECT_EQ(suite_probe::ProcessesWithArgument(sleep), std::vector<std::string>{});
      ExpectNothingLeft(run);
    }
    {
      testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
      std::vector<std::pair<std::string, std::string>> with_tmpdir = env;
      with_tmpdir.emplace_back("TMPDIR", scratch.path().string());
      testkit::Child suite = testkit::Spawn(
          Wrapped(suite_probe::SuiteCommand(SUITE, {"--exact", "native_stop_all"}, with_tmpdir),
                  *wrapper));
      ASSERT_TRUE(AwaitProcesses(sleep, 2)) << "the stand-in never joined the runner's group";
      ASSERT_EQ(::kill(suite.pid(), SIGTERM), 0);
      std::optional<testkit::RunResult> r = std::move(suite).CollectFor(10s);
      ASSERT_TRUE(r) << "the suite did not end within 10 s of SIGTERM";
      EXPECT_EQ(r->status.code(), 128 + SIGTERM) << r->out << r->err;
      EXPECT_EQ(suite_probe::ProcessesWithArgument(sleep), std::vector<std::string>{});
      EXPECT_EQ(suite_probe::EntriesOf(scratch.path()), std::vector<std::string>{});
    }
    for (const std::string& process : suite_probe::ProcessesWithArgument(sleep)) {
      ::kill(std::stoi(process), SIGKILL);
    }
  }
}

// This process's own cgroup as a folder, where the suite makes its cgroups; empty
// without a cgroup2 mount.
fs::path OwnCgroup() {
  std::string mount;
  std::istringstream mounts(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    for (int i = 0; i < 5; ++i) fields >> mount;
    break;
  }
  std::string own;
  std::istringstream groups(Slurp("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::")) own = line.substr(3);
  }
  return mount.empty() ? fs::path() : fs::path(mount + own);
}

// The cgroups named after the runs of this suite under this process's own cgroup.
std::set<std::string> SuiteCgroups() {
  std::set<std::string> found;
  const fs::path own = OwnCgroup();
  if (own.empty()) return found;
  std::error_code error;
  for (fs::directory_iterator it(own, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("native_avik-")) found.insert(name);
  }
  return found;
}

// The suite's cgroups made since `before` whose run has ended.
std::vector<std::string> CgroupsLeftSince(const std::set<std::string>& before) {
  std::vector<std::string> left;
  for (const std::string& name : SuiteCgroups()) {
    if (before.count(name) != 0) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen("native_avik-")));
    if (owner > 0 && ::kill(owner, 0) != 0) left.push_back(name);
  }
  return left;
}

// Whoever starts the suite chooses the cgroup it runs in; the note that says why
// no cgroup can be made for its cases names it, with its control bytes escaped.
TEST(RunnerControl, TheNoteNamingTheSuitesCgroupEscapesIt) {
  const std::optional<std::vector<std::string>> without = WithoutCgroups();
  const fs::path own = OwnCgroup();
  if (!without || own.empty()) GTEST_SKIP() << "no read-only cgroup2 can be arranged here";
  const fs::path odd = own / ("kit-\x1b[2J-" + std::to_string(::getpid()));
  if (::mkdir(odd.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup here";
  // Removed on every way out: an empty cgroup goes with rmdir.
  struct Removed {
    const fs::path& path;
    ~Removed() { ::rmdir(path.c_str()); }
  } removed{odd};
  // A shell moves itself into that cgroup, then runs the suite where cgroups are read-only.
  const std::vector<std::string> wrapper = {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"",
                                            odd.string(), WITHOUT_CGROUPS};
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_setup"}, {}, wrapper);
  if (!Has(run.result.err, "note: ")) GTEST_SKIP() << "the suite did not run in that cgroup:\n" << run.result.err;
  EXPECT_TRUE(Has(run.result.err, "kit-\\u{1b}[2J-")) << run.result.err;
  EXPECT_FALSE(Has(run.result.err, "\x1b")) << run.result.err;
}

// A tool that makes a cgroup of its own inside its case's, a nested run say, and
// leaves a process there: a time-out ends both and removes both cgroups.
TEST(RunnerControl, CgroupMadeInsideTheCasesGoesWithItAtATimeOut) {
  const std::set<std::string> before = SuiteCgroups();
  const std::string sleep = UniqueSleep(20);
  SuiteRun run = RunSuite(SUITE, {"--exact", "native_stop_all", "--timeout", "2"},
                          {{"NATIVE_AVIK_STANDIN", "nested-cgroup"},
                           {"NATIVE_AVIK_STANDIN_SLEEP", sleep}});
  if (Has(run.result.err, "note: cannot create a cgroup")) {
    GTEST_SKIP() << "cgroups cannot be written here";
  }
  EXPECT_EQ(run.result.status.code(), 1) << suite_probe::Describe(run);
  ASSERT_EQ(run.verdicts.count("native_stop_all"), 1u) << suite_probe::Describe(run);
  EXPECT_EQ(run.verdicts.at("native_stop_all").message, "timed out after 2 s");
  EXPECT_EQ(CgroupsLeftSince(before), std::vector<std::string>{});
  EXPECT_EQ(suite_probe::ProcessesWithArgument(sleep), std::vector<std::string>{});
  ExpectNothingLeft(run);
}

// What a person or a machine may send besides SIGINT: each stops the run as SIGINT
// does, with and without cgroups. The tool goes, its sandbox and cgroup with it,
// the report is written, and the status tells the signal.
TEST(RunnerControl, EveryFatalSignalStopsTheRunInOrder) {
  const std::optional<std::vector<std::string>> without = WithoutCgroups();
  const struct {
    int signal;
    bool cgroups;
  } kRows[] = {{SIGQUIT, true}, {SIGQUIT, false}, {SIGUSR1, true},      {SIGUSR2, false},
               {SIGALRM, true}, {SIGXCPU, false}, {SIGRTMIN + 2, true}};
  const std::set<std::string> before = SuiteCgroups();
  for (const auto& row : kRows) {
    const std::string name = testkit::SignalName(row.signal);
    SCOPED_TRACE(name + (row.cgroups ? " with cgroups" : " without cgroups"));
    if (!row.cgroups && !without) continue;
    testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
    const fs::path tmpdir = scratch.path() / "tmp";
    const fs::path report = scratch.path() / "report.xml";
    const fs::path mark = scratch.path() / "started";
    fs::create_directory(tmpdir);
    testkit::Child suite = testkit::Spawn(Wrapped(
        suite_probe::SuiteCommand(SUITE, {"--exact", "native_stop_all", "--junit", report.string()},
                                  {{"NATIVE_AVIK_STANDIN", "slow"},
                                   {"NATIVE_AVIK_STANDIN_MARK", mark.string()},
                                   {"TMPDIR", tmpdir.string()}}),
        row.cgroups ? std::vector<std::string>{} : *without));
    const auto deadline = Clock::now() + 20s;
    while (!fs::exists(mark) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(mark)) << "the stand-in never started";
    ASSERT_EQ(::kill(suite.pid(), row.signal), 0);
    std::optional<testkit::RunResult> r = std::move(suite).CollectFor(10s);
    ASSERT_TRUE(r) << "the suite did not end within 10 s of the signal";

    EXPECT_EQ(r->status.code(), 128 + row.signal) << r->status.Describe() << "\n" << r->out << r->err;
    EXPECT_TRUE(Has(r->out, "\ninterrupted by " + name + "\n")) << r->out;
    const auto verdicts = suite_probe::ReadJunitVerdicts(report);
    ASSERT_EQ(verdicts.size(), 1u) << Slurp(report);
    EXPECT_TRUE(verdicts.at("native_stop_all").message.starts_with("interrupted by " + name))
        << verdicts.at("native_stop_all").message;
    EXPECT_EQ(suite_probe::EntriesOf(tmpdir), std::vector<std::string>{});
    EXPECT_EQ(suite_probe::ProcessesWithEnvEntry("TMPDIR=" + tmpdir.string()),
              std::vector<std::string>{});
  }
  EXPECT_EQ(CgroupsLeftSince(before), std::vector<std::string>{});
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
  const pid_t killed_pid = killed.pid();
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

  // Its sandbox stays, named after it, for a later run to sweep; a link named like
  // one is no folder of the suite's, and what it points to is not touched.
  const std::vector<std::string> left = suite_probe::EntriesOf(tmpdir);
  ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
  const std::string owned = "native_avik-sandbox-" + std::to_string(killed_pid) + "-";
  EXPECT_TRUE(left.front().starts_with(owned)) << left.front();
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "kept") << "x";
  fs::create_directory_symlink(elsewhere, tmpdir / (owned + "link00"));

  std::vector<std::string> rerun = one;
  rerun.push_back("--rerun-failed");
  testkit::RunResult r = testkit::Run(suite_probe::SuiteCommand(
      suite, rerun, {{"NATIVE_AVIK_STANDIN", "stopped"}, {"TMPDIR", tmpdir.string()}}));
  EXPECT_EQ(r.status.code(), 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "test native_stop_all ... ok")) << r.out;
  EXPECT_EQ(suite_probe::EntriesOf(tmpdir), std::vector<std::string>{owned + "link00"});
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
}

}  // namespace
