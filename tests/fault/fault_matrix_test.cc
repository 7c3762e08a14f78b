// The suite's judgement, proven on broken tools: for every fault of the catalogue
// below, the suite built against avik_faulty must fail exactly the listed cases,
// each with a message that holds the given text, pass every other case, end with
// the given status, and leave neither a sandbox home nor a tool process behind.
//
// To add a fault: give avik_faulty the fault, then add one row here.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "suite_cases.h"
#include "suite_run.h"

namespace {

using suite_probe::SuiteRun;

enum class Suite { kFaulty, kMissingTool };

// A case that must fail, with what its message must hold and must not hold.
struct Failing {
  std::string name;
  std::vector<std::string> holds;
  std::string lacks = {};
};

struct Row {
  // AVIK_FAULT; none for the sound tool.
  std::string fault;
  std::vector<Failing> failing;
  int exit_status = 1;
  // Set in the suite's own environment, beyond TMPDIR.
  std::vector<std::pair<std::string, std::string>> env = {};
  Suite suite = Suite::kFaulty;
};

// The start-check message of each case's first run ("" where that run has none);
// a tool that cannot be started fails every case there.
const std::vector<std::pair<std::string, std::string>> kFirstRuns = {
    {"deferred_send_does_not_wake_idle_poll", "failed to spawn poll parent"},
    {"native_cleanup_session_empty", "failed to run avik cleanup-session"},
    {"native_deliver", "setup recvr failed"},
    {"native_deliver_no_target", "deliver_no_target failed"},
    {"native_deliver_with_both_args_backward_compat", "setup failed"},
    {"native_deliver_without_from_arg_resolution_error", "setup failed"},
    {"native_list_empty", "failed to run avik list"},
    {"native_list_one_default_terse", "failed to run avik list"},
    {"native_list_one_verbose_full", "failed to run avik list --verbose"},
    {"native_live_commune_with_explicit_id", "setup failed"},
    {"native_live_commune_without_self_id_resolution_error", "commune without self_id failed"},
    {"native_live_psyche_download_without_self_id_resolution_error",
     "psyche-download without self_id failed"},
    {"native_live_signoff_with_true_as_first_arg", "signoff true failed"},
    {"native_poll_and_deliver", "failed to spawn poll"},
    {"native_reboot_without_id_resolution_error", "reboot without id failed"},
    {"native_reply", ""},
    {"native_reply_without_my_id_resolution_error", "reply without my_id failed"},
    {"native_send_without_from_resolution_error", "send without from failed"},
    {"native_session_resume_empty", "failed to run avik session-resume"},
    {"native_session_resume_skip_worker", "failed to run avik session-resume"},
    {"native_setup", "failed to run avik setup testid"},
    {"native_spool_fallback", "setup spooltest failed"},
    {"native_stop_all", "failed to run avik stop --all"},
    {"native_stop_nonexistent", "failed to run avik stop nosuchid"},
};

std::vector<Failing> EveryCaseFailsToStart() {
  const std::string error =
      std::string("cannot start ") + MISSING_TOOL + ": No such file or directory";
  std::vector<Failing> failing;
  for (const auto& [name, start_message] : kFirstRuns) {
    // The start check's own text before the error, or the error alone.
    if (start_message.empty()) {
      failing.push_back({name, {error}, ": " + error});
    } else {
      failing.push_back({name, {start_message + ": " + error}});
    }
  }
  return failing;
}

const std::string kResolveDeliver = "native_deliver_without_from_arg_resolution_error";
const std::string kResolveReply = "native_reply_without_my_id_resolution_error";
const std::string kResolveSend = "native_send_without_from_resolution_error";
const std::string kResolveReboot = "native_reboot_without_id_resolution_error";
const std::string kPsyche = "native_live_psyche_download_without_self_id_resolution_error";
const std::string kSignoff = "native_live_signoff_with_true_as_first_arg";
const std::string kCommuneNoId = "native_live_commune_without_self_id_resolution_error";
const std::string kCommuneId = "native_live_commune_with_explicit_id";
const std::string kDeferred = "deferred_send_does_not_wake_idle_poll";
const std::string kBackCompat = "native_deliver_with_both_args_backward_compat";

const std::vector<Row> kRows = {
    // The sound tool behind the stand-in, and with a session id in the suite's own
    // environment that every main run of the resolution cases must not see.
    {.fault = "", .failing = {}, .exit_status = 0},
    {.fault = "", .failing = {}, .exit_status = 0, .env = {{"AVIK_SESSION_ID", "test-session"}}},

    // One-shot commands.
    {"setup_token_on_stdout",
     {{"native_setup", {"setup stderr should contain 'READY:testid', got: "}, "READY:testid\n"}}},
    {"setup_loses_ready",
     {{"native_setup", {"assertion failed: exists(home / \".qvt/avikery/testid/ready\")"}},
      // The perch is not registered, so delivering to it fails.
      {"native_deliver", {"deliver should exit 0\n  observed: 1"}},
      {kBackCompat, {"deliver with both args should exit 0\n  observed: 1"}},
      {"native_spool_fallback", {"observed: 1\n  expected: 0"}}}},
    {"stop_exit_3",
     {{"native_stop_all", {"stop --all should exit 0\n  observed: 3\n  expected: 0"}}}},
    {"list_stdout_newline",
     {{"native_list_empty", {"list empty stdout should be empty"}, "got: "}}},
    {"list_shows_pending",
     {{"native_list_one_default_terse", {"default list must NOT contain 'pending=', got: "}}}},
    {"list_dumps_record",
     {{"native_list_one_default_terse",
       {"default list must NOT contain info.json dump signature '\"avik_id\"', got: "}}}},
    {"verbose_without_pending",
     {{"native_list_one_verbose_full", {"verbose list should contain 'pending=0', got: "}}}},
    {"deliver_exit_2",
     {{"native_deliver", {"deliver should exit 0\n  observed: 2\n  expected: 0"}},
      {kBackCompat, {"deliver with both args should exit 0\n  observed: 2"}},
      {"native_spool_fallback", {"observed: 2\n  expected: 0"}}}},
    {"killed_by_signal",
     {{"native_deliver", {"deliver should exit 0\n  observed: -1"}},
      {kBackCompat, {"deliver with both args should exit 0\n  observed: -1"}},
      {"native_spool_fallback", {"observed: -1"}},
      {"native_deliver_no_target", {"deliver to nonexistent should exit 1\n  observed: -1"}},
      {kResolveDeliver,
       {"deliver without from should exit 1 when resolution fails\n  observed: -1"}}}},
    {"no_send_hint", {{kResolveDeliver, {"error should contain command hint, got: "}}}},
    {"reply_without_colon",
     {{"native_reply", {"reply stderr should contain REPLIED or NO_MESSAGES, got: "}}}},
    {"resume_names_worker",
     {{"native_session_resume_skip_worker",
       {"session-resume should NOT include worker perch 'testbird-w1', got: "}}}},
    {"resume_on_stderr",
     {{"native_session_resume_skip_worker",
       {"session-resume should include normal perch 'testbird', got: "}}}},
    {"usage_lower",
     {{kCommuneNoId,
       {"commune without self_id should not produce a usage error of the argument parser, "
        "got: "}}}},
    {"usage_upper",
     {{kCommuneNoId, {"commune without self_id should not produce a usage error"}},
      {kCommuneId, {"commune with explicit id should not produce usage error, got: "}},
      {kPsyche, {"psyche-download should not show a usage error of the argument parser, got: "}},
      {kSignoff, {"signoff true should not show a usage error of the argument parser, got: "}}}},
    {"resolution_on_stdout",
     {{kResolveDeliver, {"deliver without from stderr should contain resolution error, got: "}},
      {kResolveReply, {"reply without my_id should show resolution error, got: "}},
      {kResolveSend, {"send without from should show resolution error, got: "}},
      {kResolveReboot, {"reboot without id should show resolution error, got: "}},
      {kPsyche, {"psyche-download without self_id should show resolution error, got: "}},
      {kSignoff, {"signoff true should attempt resolution and show error, got: "}}}},
    {"exit_1_becomes_2",
     {{"native_deliver_no_target", {"deliver to nonexistent should exit 1\n  observed: 2"}},
      {kResolveDeliver,
       {"deliver without from should exit 1 when resolution fails\n  observed: 2"}},
      {kResolveReply, {"reply without my_id should exit 1 when resolution fails\n  observed: 2"}},
      {kResolveSend, {"send without from should exit 1 when resolution fails\n  observed: 2"}},
      {kResolveReboot, {"reboot without id should exit 1 when resolution fails\n  observed: 2"}},
      {kPsyche,
       {"psyche-download without self_id should exit 1 when resolution fails\n  observed: 2"}},
      {kSignoff, {"signoff true should exit 1 when resolution fails\n  observed: 2"}}}},

    // Standard streams the suite must handle without hanging or failing.
    {.fault = "no_read_stdin", .failing = {}, .exit_status = 0},
    {.fault = "stderr_flood", .failing = {}, .exit_status = 0},

    // Poll and send.
    {"poll_marker_only",
     {{"native_poll_and_deliver",
       {"poll should have received the message, got stdout: __REPLY_TO__:sender"}},
      {kDeferred, {"poll must deliver REAL_MESSAGE on normal send; got: "}}}},
    {"poll_on_stderr",
     {{"native_poll_and_deliver", {"poll should have received the message, got stdout: "}, "hello"},
      {"native_spool_fallback", {"poll should have received the spooled message, got stdout: "}},
      {kDeferred, {R"(poll must deliver REAL_MESSAGE on normal send; got: "")"}}}},
    {"poll_exit_1", {{kDeferred, {"poll should exit successfully; got: exit status: 1"}}}},
    {"poll_bad_utf8_line",
     {{kDeferred, {R"(poll must deliver REAL_MESSAGE on normal send; got: "")"}}}},
    {"poll_crlf",
     {{kDeferred,
       {R"(on wake, poll should drain all messages incl. deferred; got: "__REPLY_TO__:notifier\nREAL_MESSAGE\n")"},
       R"(\r)"}}},
    {"poll_ignores_once",
     {{"native_poll_and_deliver", {"poll did not end within 10 s"}},
      {"native_spool_fallback", {"poll did not end within 10 s"}},
      {kDeferred, {"normal send did not wake poll within 2 s; captured stdout: "}}}},
    {"deferred_wakes",
     {{kDeferred, {"poll child exited early after deferred send (status: exit status: 0)"}}}},
    {"deferred_printed_at_once",
     {{kDeferred,
       {"deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "}}}},
    {"deferred_dropped",
     {{kDeferred, {"on wake, poll should drain all messages incl. deferred; got: "}}}},
    {"normal_send_no_wake",
     {{kDeferred, {"normal send did not wake poll within 2 s; captured stdout: "}}}},

    // No tool at the path the suite was built with.
    {.fault = "",
     .failing = EveryCaseFailsToStart(),
     .exit_status = 1,
     .suite = Suite::kMissingTool},
};

std::string RowName(const Row& row) {
  if (row.suite == Suite::kMissingTool) return "missing_tool_executable";
  if (!row.fault.empty()) return row.fault;
  return row.env.empty() ? "sound_tool" : "sound_tool_with_session_id_set";
}

// A row shows as its name, not as its bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << RowName(row);
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, FailsExactlyTheCasesThatCatchIt) {
  const Row& row = GetParam();
  std::vector<std::pair<std::string, std::string>> env = row.env;
  if (!row.fault.empty()) env.emplace_back("AVIK_FAULT", row.fault);
  const SuiteRun run = suite_probe::RunSuite(
      row.suite == Suite::kFaulty ? FAULTY_SUITE : MISSING_TOOL_SUITE, {}, env);
  const std::string report = suite_probe::Describe(run);

  EXPECT_EQ(run.result.status.code(), row.exit_status) << report;
  EXPECT_EQ(run.verdicts.size(), suite_probe::kSuiteCases.size()) << report;
  for (const Failing& f : row.failing) {
    EXPECT_TRUE(run.verdicts.contains(f.name)) << f.name << " missing from the report\n" << report;
  }
  for (const auto& [name, verdict] : run.verdicts) {
    auto expected = std::find_if(row.failing.begin(), row.failing.end(),
                                 [&](const Failing& f) { return f.name == name; });
    if (expected == row.failing.end()) {
      EXPECT_TRUE(verdict.passed) << name << " should pass, failed with:\n" << verdict.message;
      continue;
    }
    EXPECT_FALSE(verdict.passed) << name << " should fail";
    for (const std::string& text : expected->holds) {
      EXPECT_NE(verdict.message.find(text), std::string::npos)
          << name << ": message should hold\n  " << text << "\nbut is\n  " << verdict.message;
    }
    if (!expected->lacks.empty()) {
      EXPECT_EQ(verdict.message.find(expected->lacks), std::string::npos)
          << name << ": message must not hold\n  " << expected->lacks << "\nbut is\n  "
          << verdict.message;
    }
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty())
      << "left in TMPDIR: " << testing::PrintToString(run.left_in_tmpdir);
  EXPECT_TRUE(run.stray_processes.empty())
      << "still running: " << testing::PrintToString(run.stray_processes);
}

// Numbered instances, which CTest then names by the row (through PrintTo).
INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(kRows));

}  // namespace
