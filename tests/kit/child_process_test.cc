#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "cgroup.h"
#include "child_registry.h"
#include "line_reader.h"
#include "proc_table.h"
#include "run_error.h"
#include "temp_dir.h"

namespace testkit {
namespace {

using std::chrono::steady_clock;

Command Sh(std::string script) {
  return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}};
}

TEST(RunTest, FeedsInputAndCapturesBothStreams) {
  RunResult r = testkit::Run(Sh("cat; echo oops >&2; exit 3").Input("hello\nworld"));
  EXPECT_EQ(r.out, "hello\nworld");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.status.code(), 3);
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.status.Describe(), "exit status: 3");
  // More than a pipe holds: the rest is fed while the child echoes it back.
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) big += std::to_string(i) + '\n';
  r = testkit::Run(Command{"/bin/cat", {}, {}, {}}.Input(big));
  EXPECT_TRUE(r.out == big) << r.out.size() << " of " << big.size() << " bytes";
}

TEST(RunTest, WithoutInputTheChildReadsEndOfInputAtOnce) {
  RunResult r = testkit::Run(Command{"/bin/cat", {}, {}, {}});
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "");
}

TEST(RunTest, ChildThatNeverReadsItsInputStillGivesAResult) {
  RunResult r = testkit::Run(Command{"/bin/true", {}, {}, {}}.Input(std::string(4 << 20, 'x')));
  EXPECT_TRUE(r.status.success());
}

TEST(RunTest, ChildWritingMuchOnStderrBeforeReadingInputIsNotBlocked) {
  RunResult r = testkit::Run(Sh("head -c 1048576 /dev/zero >&2; cat").Input("abc"));
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_EQ(r.out, "abc");
}

TEST(RunTest, SignalDeathHasNoExitCode) {
  RunResult r = testkit::Run(Sh("kill -9 $$"));
  EXPECT_EQ(r.status.code(), -1);
  EXPECT_EQ(r.status.signal(), SIGKILL);
  EXPECT_EQ(r.status.Describe(), "signal: 9 (SIGKILL)");
}

TEST(RunTest, ProgramThatCannotBeExecutedIsARunError) {
  TempDir dir = TempDir::CreateOwned("kit-exec-");
  std::string not_executable = (dir.path() / "plain").string();
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string program;
    std::string reason;
  } cases[] = {{"/nonexistent/avik", "No such file or directory"},
               {not_executable, "Permission denied"},
               {dir.path().string(), "Permission denied"}};
  for (const Case& c : cases) {
    try {
      testkit::Run(Command{c.program, {}, {}, {}});
      ADD_FAILURE() << c.program << " started";
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()).find("cannot start " + c.program + ": " + c.reason), 0u)
          << e.what();
    }
    EXPECT_THROW(Spawn(Command{c.program, {}, {}, {}}), RunError) << c.program;
  }
}

TEST(RunTest, EnvironmentChangesApplyToTheChildOnly) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  RunResult r = testkit::Run(Sh("echo \"$KIT_A|${PATH:+path}|${KIT_B-unset}\"")
                                 .Env("KIT_A", "one")
                                 .Env("KIT_A", "two")
                                 .Env("KIT_B", "x")
                                 .Unset("KIT_B"));
  EXPECT_EQ(r.out, "two|path|unset\n");
  EXPECT_EQ(std::getenv("KIT_A"), nullptr);
}

TEST(RunTest, ChildStartsWithDefaultSignalDispositions) {
  // The suite ignores SIGPIPE; a program it runs must not inherit that. (glibc
  // itself leaves its two internal signals ignored in the child.)
  RunResult r = testkit::Run(Sh("sed -n 's/^SigIgn:\\t//p; s/^SigBlk:\\t//p' /proc/self/status"));
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%llx %llx", &blocked, &ignored), 2) << r.out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

// A pipe end inherited by another thread's child would keep a stream open until
// that child ends; every run here would then last as long as the sleepers.
TEST(RunTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  auto start = steady_clock::now();
  ChildRegistry blocked_case;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    ChildRegistry::Scope scope(blocked_case);
    EXPECT_THROW(testkit::Run(Command{"/bin/sleep", {"30"}, {}, {}}.Input("x")), RunError);
  });
  std::atomic<int> running{3};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(testkit::Run(Sh("echo hi").Input("in")).out, "hi\n");
      --running;
    });
  }
  // Sleepers start all the while the short runs go on, so some start while a short
  // run's pipes are open.
  std::vector<Child> sleepers;
  while (running > 0 && sleepers.size() < 100) {
    sleepers.push_back(Spawn(Command{"/bin/sleep", {"30"}, {}, {}}));
  }
  for (size_t t = 1; t < threads.size(); ++t) threads[t].join();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  blocked_case.KillAll();
  threads[0].join();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunTest, StoppedCaseIsReleasedWhileAProcessOutsideItsGroupHoldsThePipes) {
  TempDir dir = TempDir::CreateOwned("child_process_test-");
  const std::string pidfile = (dir.path() / "pid").string();
  // Longer than the test: the stop, not the leak timeout, releases the run.
  ChildRegistry registry(std::chrono::seconds(60));
  // The stop comes once the escaped process is there, however long a loaded
  // machine takes to start it.
  steady_clock::time_point stopped;
  std::thread stopper([&] {
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    while (Slurp(pidfile).empty() && steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopped = steady_clock::now();
    registry.KillAll();
  });
  {
    ChildRegistry::Scope scope(registry);
    // The escaped process holds stdin too, and never reads the input that waits.
    Command cmd = Sh("setsid sh -c 'echo $$ >" + pidfile + "; exec sleep 20' & exit 0");
    EXPECT_THROW(testkit::Run(cmd.Input(std::string(1 << 20, 'x'))), RunError);
  }
  const steady_clock::time_point released = steady_clock::now();
  stopper.join();
  EXPECT_LT(released - stopped, std::chrono::seconds(2));
  const std::string pid = Slurp(pidfile);
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(ChildTest, ACasesChildLeadsAGroupThatTerminateKillsWhole) {
  ChildRegistry registry;
  ChildRegistry::Scope scope(registry);
  Child child = Spawn(Sh("sleep 30 & echo started; wait"));
  LineReader reader(child.TakeStdout());
  std::string line;
  ASSERT_TRUE(reader.Next(line));
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  child.Terminate();
  EXPECT_EQ(child.Wait().signal(), SIGKILL);
  EXPECT_EQ(registry.KillLeftovers(), std::vector<std::string>{});
}

TEST(ChildTest, LeftoversAreFoundByGroupAndKilled) {
  ChildRegistry registry;
  ChildRegistry::Scope scope(registry);
  RunResult r = testkit::Run(Sh("sleep 30 </dev/null >/dev/null 2>&1 & echo $!"));
  const std::string pid = r.out.substr(0, r.out.find('\n'));
  std::vector<std::string> leaked = registry.KillLeftovers();
  EXPECT_EQ(leaked, std::vector<std::string>{"sleep 30 (pid " + pid + ")"});
  EXPECT_EQ(registry.KillLeftovers(), std::vector<std::string>{});
}

// A child that ends while something it started holds its output: the run returns
// after the leak timeout with what was read, and the holder is the case's leak.
TEST(ChildTest, OutputHeldAfterTheChildEndedIsALeakOfTheCase) {
  ChildRegistry registry(std::chrono::milliseconds(50));
  ChildRegistry::Scope scope(registry);
  const auto start = steady_clock::now();
  RunResult r = testkit::Run(Sh("echo before; sleep 30 & echo $! >&2; exit 3"));
  // Far from the holder's 30 s, and far above what a loaded machine adds to 50 ms.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.status.code(), 3);
  const std::string pid = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(registry.KillLeftovers(),
            std::vector<std::string>{"sleep 30 (pid " + pid +
                                     "), holding the tool's output after it exited"});
  // Gone, or a zombie that its new parent has yet to reap.
  std::optional<ProcEntry> holder = ReadProcEntry(std::stoi(pid));
  EXPECT_TRUE(!holder || holder->state == 'Z') << "the holder still runs";
}

// In a cgroup, a process that left its group and closed its streams is still found.
TEST(ChildTest, CgroupHoldsADaemonThatLeftItsGroup) {
  std::string why_not;
  std::optional<std::filesystem::path> parent = UsableCgroupParent(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  ChildRegistry registry(ChildRegistry::kDefaultLeakTimeout, parent);
  ChildRegistry::Scope scope(registry);
  ASSERT_GE(registry.CgroupFd(), 0);
  testkit::Run(Sh("setsid -f sleep 31 </dev/null >/dev/null 2>&1"));
  std::vector<std::string> leaked = registry.KillLeftovers();
  ASSERT_EQ(leaked.size(), 1u);
  // The daemon may still be setsid's child when it is found.
  EXPECT_NE(leaked[0].find("sleep 31 (pid "), std::string::npos) << leaked[0];
  EXPECT_THROW(testkit::Run(Command{"/nonexistent/tool", {}, {}, {}}), RunError);
}

// A run killed outright leaves its empty cgroups; the next run's probe removes
// them, and leaves those of a run that is still going.
TEST(ChildTest, CgroupsOfEndedRunsAreRemovedByTheNextProbe) {
  std::string why_not;
  std::optional<std::filesystem::path> parent = UsableCgroupParent(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::filesystem::path abandoned = *parent / ("native_avik-" + std::to_string(gone) + "-7");
  const std::filesystem::path running = *parent / ("native_avik-" + std::to_string(::getppid()) + "-7");
  ASSERT_EQ(::mkdir(abandoned.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(running.c_str(), 0755), 0);
  EXPECT_TRUE(UsableCgroupParent(why_not)) << why_not;
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(running));
  ::rmdir(running.c_str());
  ::rmdir(abandoned.c_str());
}

TEST(ChildTest, CollectReadsBothStreamsWhileTheChildFloodsStderr) {
  Child child = Spawn(Sh("head -c 4194304 /dev/zero >&2; echo done; exit 4"));
  RunResult r = std::move(child).Collect();
  EXPECT_EQ(r.err.size(), 4194304u);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.status.code(), 4);
}

TEST(ChildTest, ProbeTerminateWait) {
  Child child = Spawn(Command{"/bin/sleep", {"30"}, {}, {}});
  EXPECT_EQ(child.TryWait(), std::nullopt);
  child.Terminate();
  ExitStatus status = child.Wait();
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_EQ(status.code(), -1);
  // Once reaped, the status is kept and the pid is never signalled again.
  child.Terminate();
  ASSERT_TRUE(child.TryWait().has_value());
  EXPECT_EQ(child.TryWait()->signal(), SIGKILL);
  EXPECT_EQ(child.Wait().signal(), SIGKILL);
}

TEST(ChildTest, ProbeSeesANormalEnd) {
  Child child = Spawn(Sh("exit 7"));
  std::optional<ExitStatus> status;
  while (!(status = child.TryWait())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(status->code(), 7);
}

TEST(ChildTest, TakenStdoutIsReadByLinesAndCollectSkipsIt) {
  Child child = Spawn(Sh("printf 'one\\r\\ntwo\\nlast'; echo err >&2"));
  LineReader reader(child.TakeStdout());
  EXPECT_FALSE(child.TakeStdout().valid());
  std::string line;
  std::vector<std::string> lines;
  while (reader.Next(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "two\n", "last"}));
  RunResult r = std::move(child).Collect();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildTest, ReleasedHandleKillsAndReapsItsChild) {
  pid_t pid;
  {
    Child child = Spawn(Command{"/bin/sleep", {"30"}, {}, {}});
    pid = child.pid();
    Child moved = std::move(child);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildTest, BackgroundChildTakesNoInputText) {
  EXPECT_THROW(Spawn(Command{"/bin/cat", {}, {}, {}}.Input("x")), RunError);
}

TEST(ChildRegistryTest, KillAllEndsRecordedChildrenAndLaterOnes) {
  ChildRegistry registry;
  ChildRegistry::Scope scope(registry);
  EXPECT_EQ(ChildRegistry::Current(), &registry);
  Child child = Spawn(Command{"/bin/sleep", {"30"}, {}, {}});
  registry.KillAll();
  EXPECT_EQ(child.Wait().signal(), SIGKILL);
  // A later run is killed at its start, and its reads end at once.
  EXPECT_THROW(testkit::Run(Command{"/bin/sleep", {"30"}, {}, {}}), RunError);
}

// The state letter of `pid` once it is `want`, within a second; else the last seen.
char AwaitState(pid_t pid, char want) {
  char state = 0;
  for (int i = 0; i < 100; ++i) {
    std::optional<ProcEntry> entry = ReadProcEntry(pid);
    state = entry ? entry->state : 0;
    if (state == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return state;
}

// Without a cgroup, a child's own group is not all it started: a descendant that
// made a session of its own is paused, resumed and killed with the case all the
// same, and the transcript calls the child killed once the kill has ended it.
TEST(ChildRegistryTest, PauseAndKillReachWhatAChildStartedOutsideItsGroup) {
  ChildRegistry registry;
  ChildRegistry::Scope scope(registry);
  Child child = Spawn(Sh("setsid sleep 30 & echo $!; wait"));
  Fd out = child.TakeStdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());
  const pid_t escaped = std::stoi(line);
  for (int i = 0; i < 200 && ::getpgid(escaped) == child.pid(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(::getpgid(escaped), child.pid());

  registry.Pause(true);
  EXPECT_EQ(AwaitState(child.pid(), 'T'), 'T');
  EXPECT_EQ(AwaitState(escaped, 'T'), 'T');
  registry.Pause(false);
  EXPECT_NE(AwaitState(child.pid(), 'S'), 'T');
  EXPECT_NE(AwaitState(escaped, 'S'), 'T');

  registry.KillAll();
  EXPECT_NE(registry.Transcript().find("\n  killed by the runner after "), std::string::npos)
      << registry.Transcript();
  EXPECT_EQ(child.Wait().signal(), SIGKILL);
  AwaitGoneAndReap(escaped);
  std::optional<ProcEntry> left = ReadProcEntry(escaped);
  EXPECT_TRUE(!left || !LiveProcess(*left));
}

}  // namespace
}  // namespace testkit
