// The runner keeps control of a tool that misbehaves, end to end on the suite built
// against standin.sh: a leaked process fails its case and is killed, a time-out
// returns even when a process outside the case's groups holds its pipes, SIGINT
// leaves a summary, a JUnit report and an empty TMPDIR, and a failed case shows what
// its tool runs did, whatever bytes they wrote.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

TEST(RunnerControl, TimeOutReturnsWhileAnEscapedProcessHoldsThePipes) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path pidfile = scratch.path() / "escaped.pid";
  const auto start = Clock::now();
  SuiteRun run = RunSuite(
      SUITE, {"--exact", "native_stop_all", "--timeout", "2"},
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

TEST(RunnerControl, SigintLeavesSummaryReportAndEmptyTmpdir) {
  testkit::TempDir scratch = testkit::TempDir::Create("runner_control-");
  const fs::path tmpdir = scratch.path() / "tmp";
  const fs::path report = scratch.path() / "report.xml";
  const fs::path mark = scratch.path() / "started";
  fs::create_directory(tmpdir);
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
  std::optional<testkit::RunResult> r = std::move(suite).CollectFor(10s);
  ASSERT_TRUE(r) << "the suite did not end within 10 s of SIGINT";

  EXPECT_EQ(r->status.code(), 130) << r->status.Describe() << "\n" << r->out << r->err;
  EXPECT_TRUE(Has(r->out, "test native_stop_all ... INTERRUPTED (")) << r->out;
  EXPECT_TRUE(Has(r->out, "\ninterrupted by SIGINT\n")) << r->out;
  EXPECT_TRUE(Has(r->out, "result: 0 passed, 0 failed, 2 interrupted, 22 filtered out\n")) << r->out;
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

}  // namespace
