// What the runner kills and how it says so: a case that fails and leaks, a tool's
// whole group (or cgroup) at a time-out, a stop and a case's own limit, and a leak
// that keeps forking.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "cgroup.h"
#include "temp_dir.h"

#include "runner_outcome_test_support.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using namespace outcome_test;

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
// A run the runner killed, as the case's account tells it: the case's own failure
// when it failed the run, the stop's when it let the run's error pass, and nothing
// of a stop at a time-out

// A clean-up step, whose failure the case lets pass.
void RunsSleepLettingItFail() {
  try {
    (void)testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
  } catch (const std::exception&) {
  }
}
void FailsTheRunTheStopKills() {
  g_stop->Request(SIGINT);
  (void)testkit::Run(Command{"/bin/sleep", {"60"}, {}, {}});
}
void LetsTheRunTheStopKillsPass() {
  g_stop->Request(SIGINT);
  RunsSleepLettingItFail();
}
void LetsTheRunATimeOutKillsPassOnce() {
  if (Calls("timed") == 0) RunsSleepLettingItFail();
}

TEST(RunnerOutcomeTest, AKilledRunIsToldAsTheCaseTookIt) {
  const std::string cut_short = "the stop killed a tool run of the case before it finished";
  const struct {
    const char* name;
    void (*function)();
    std::vector<std::string> args;
    const char* shown;
    bool says_cut_short;
  } rows[] = {
      {"a stop, the run's failure checked", &FailsTheRunTheStopKills, {},
       "---- c ----\ninterrupted by SIGINT\nthe case was stopped (it ran out of time or the run was "
       "interrupted)\n",
       false},
      {"a stop, the run's failure let pass", &LetsTheRunTheStopKillsPass, {},
       "---- c ----\ninterrupted by SIGINT\nthe stop killed a tool run", true},
      {"a time-out with a retry, the run's failure let pass", &LetsTheRunATimeOutKillsPassOnce,
       {"--timeout", "0.5", "--retries", "1"},
       "---- c attempt 1 ----\ntimed out after 0.5 s\n---- c attempt 1 transcript ----", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StopRequest stop;
    g_stop = &stop;
    g_calls.clear();
    const CaseRecord cases[] = {{"c", row.function, "f", 1}};
    const Report o = RunWith({row.args, false, &stop}, cases);
    EXPECT_TRUE(Has(o.out, row.shown)) << o.out;
    EXPECT_EQ(Has(o.out, cut_short), row.says_cut_short) << o.out;
  }
}

}  // namespace
}  // namespace testkit
