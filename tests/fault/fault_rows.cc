#include "fault_rows.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace fault_matrix {
namespace {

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

const std::string kSpool = "native_spool_fallback";
const std::string kPollDeliver = "native_poll_and_deliver";

// The resolution error missing from stderr, in every case that looks for it.
const std::vector<Failing> kResolutionErrorMissing = {
    {kResolveDeliver, {"deliver without from stderr should contain resolution error, got: "}},
    {kResolveReply, {"reply without my_id should show resolution error, got: "}},
    {kResolveSend, {"send without from should show resolution error, got: "}},
    {kResolveReboot, {"reboot without id should show resolution error, got: "}},
    {kPsyche, {"psyche-download without self_id should show resolution error, got: "}},
    {kSignoff, {"signoff true should attempt resolution and show error, got: "}}};

std::vector<std::string> Names(const std::vector<Failing>& failing) {
  std::vector<std::string> names;
  for (const Failing& f : failing) names.push_back(f.name);
  return names;
}

// Every id after a marker, and every perch session-resume names, one character short.
const std::vector<Failing> kIdsOneShort = {
    {"native_list_one_default_terse",
     {"default list should contain 'ACTIVE:listone', got: ACTIVE:liston"}},
    {"native_list_one_verbose_full",
     {"verbose list should contain 'ACTIVE:listvb', got: ACTIVE:listv"}},
    {"native_setup", {"setup stderr should contain 'READY:testid', got: READY:testi\n"}},
    {"native_stop_nonexistent",
     {"stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: STOPPED:nosuchi\n"}},
    {"native_stop_all", {"stop_all stderr should contain 'STOPPED:all', got: STOPPED:al\n"}},
    {"native_deliver", {"deliver stderr should contain 'SENT:recvr', got: SENT:recv\n"}},
    {kBackCompat, {"deliver with both args should succeed, got: SENT:recvb\n"}},
    {"native_deliver_no_target",
     {"deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: NO_PERCH:nosuchi "}},
    {kPollDeliver, {"deliver should confirm SENT:p2ptest, got: SENT:p2ptes\n"}},
    {"native_session_resume_skip_worker",
     {"session-resume should include normal perch 'testbird', got: testbir\n"}}};

// Tokens damaged at one end, the first a case looks for in one row, the second
// in another, so that each is the one check that fails in its case. A check that
// looked only at the rest of its token would pass.
const std::vector<Failing> kFirstTokens = {
    {"native_list_empty", {"list_empty stderr should contain the LIST-05 hint, got: "}},
    {"native_list_one_default_terse", {"default list should contain 'ACTIVE:listone', got: "}},
    {"native_list_one_verbose_full", {"verbose list should contain 'ACTIVE:listvb', got: "}},
    {"native_setup", {"setup stderr should contain 'READY:testid', got: "}},
    {"native_stop_nonexistent", {"stop_nonexistent stderr should contain 'STOPPED:nosuchid'"}},
    {"native_stop_all", {"stop_all stderr should contain 'STOPPED:all', got: "}},
    {"native_deliver", {"deliver stderr should contain 'SENT:recvr', got: "}},
    {kBackCompat, {"deliver with both args should succeed, got: "}},
    {"native_deliver_no_target", {"deliver_no_target stderr should contain 'NO_PERCH:nosuchid'"}},
    {"native_reply", {"reply stderr should contain REPLIED or NO_MESSAGES, got: "}},
    {"native_session_resume_skip_worker", {"session-resume should include normal perch 'testbird'"}},
    {kPollDeliver, {"deliver should confirm SENT:p2ptest, got: "}},
    {kSpool, {"poll should have received the spooled message, got stdout: "}},
    {kDeferred, {"poll must deliver REAL_MESSAGE on normal send; got: "}},
    {kResolveDeliver, {"deliver without from stderr should contain resolution error, got: "}},
    {kResolveReply, {"reply without my_id should show resolution error, got: "}},
    {kResolveSend, {"send without from should show resolution error, got: "}},
    {kResolveReboot, {"reboot without id should show resolution error, got: "}},
    {kPsyche, {"psyche-download without self_id should show resolution error, got: "}},
    {kSignoff, {"signoff true should attempt resolution and show error, got: "}}};
const std::string kFirstTokenTexts =
    "No online listeners. Pass --all to include offline.|ACTIVE:listone|ACTIVE:listvb|"
    "READY:testid|STOPPED:nosuchid|STOPPED:all|SENT:recvr|SENT:recvbc|NO_PERCH:nosuchid|"
    "REPLIED:|testbird|SENT:p2ptest|spooled message|__REPLY_TO__:sender2|REAL_MESSAGE|"
    "Could not determine your perch";
const std::vector<Failing> kSecondTokens = {
    {"native_list_one_verbose_full", {"verbose list should contain 'pending=0', got: "}},
    {kResolveDeliver, {"error should contain command hint, got: "}},
    {kPollDeliver, {"poll should have received the message, got stdout: "}},
    {kDeferred, {"on wake, poll should drain all messages incl. deferred; got: "}}};
const std::string kSecondTokenTexts = "pending=0|avik send|hello via tcp|DEFERRED_NOTICE";
const std::vector<Failing> kThirdTokens = {
    {"native_list_one_verbose_full",
     {R"(verbose list should contain info.json dump key '"avik_id"', got: )"}}};

std::vector<Row> DamageRows(const std::string& group, const std::string& tokens,
                            const std::vector<Failing>& failing) {
  std::vector<Row> rows;
  for (const char* at : {"START", "END"}) {
    std::string name = group + "_tokens_damaged_at_" + at;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rows.push_back({.fault = "tokens_damaged",
                    .failing = failing,
                    .cases = Names(failing),
                    .env = {{std::string("AVIK_FAULT_DAMAGE_") + at, tokens}},
                    .name = name});
  }
  return rows;
}

const std::vector<Row> kBaseRows = {
    // The sound tool behind the stand-in, and with a session id in the suite's own
    // environment that every main run of the resolution cases must not see.
    {.fault = "", .failing = {}},
    {.fault = "", .failing = {}, .env = {{"AVIK_SESSION_ID", "test-session"}}},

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
    {"resolution_on_stdout", kResolutionErrorMissing},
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

    // Right text, wrong exit code; and tokens that are almost right. These rows run
    // only the cases they concern.
    {.fault = "success_exits_1",
     .failing = {{"native_list_empty", {"list empty should exit 0\n  observed: 1"}},
                 {"native_list_one_default_terse", {"list should exit 0\n  observed: 1"}},
                 {"native_list_one_verbose_full", {"list --verbose should exit 0\n  observed: 1"}},
                 {"native_setup", {"setup should exit 0\n  observed: 1"}},
                 {"native_cleanup_session_empty",
                  {"cleanup-session empty should exit 0\n  observed: 1"}},
                 {"native_session_resume_empty",
                  {"session-resume empty should exit 0\n  observed: 1"}},
                 {kDeferred,
                  {"avik send --deferred should exit 0; stderr: SENT:parent\n\n  observed: 1"}}},
     .cases = {"native_list_empty", "native_list_one_default_terse", "native_list_one_verbose_full",
               "native_setup", "native_cleanup_session_empty", "native_session_resume_empty",
               kDeferred, "native_session_resume_skip_worker", kSpool}},
    {.fault = "list_hint_reworded",
     .failing = {{"native_list_empty",
                  {"list_empty stderr should contain the LIST-05 hint, got: No online listeners. "
                   "Pass --all to include the offline ones."}}},
     .cases = {"native_list_empty"}},
    {.fault = "ids_one_short", .failing = kIdsOneShort, .cases = Names(kIdsOneShort)},
    {.fault = "verbose_pending_miscounted",
     .failing = {{"native_list_one_verbose_full",
                  {"verbose list should contain 'pending=0', got: ACTIVE:listvb pending=1"}}},
     .cases = {"native_list_one_verbose_full"}},
    {.fault = "verbose_record_as_string",
     .failing = {{"native_list_one_verbose_full",
                  {R"(verbose list should contain info.json dump key '"avik_id"', got: )"
                   R"(ACTIVE:listvb pending=0 {\"avik_id\":\"listvb\")"}}},
     .cases = {"native_list_one_verbose_full"}},
    {.fault = "reply_no_messages", .failing = {}, .cases = {"native_reply"}},
    {.fault = "reply_no_messages_without_colon",
     .failing = {{"native_reply",
                  {"reply stderr should contain REPLIED or NO_MESSAGES, got: NO_MESSAGES target"}}},
     .cases = {"native_reply"}},
    {.fault = "resolution_reworded",
     .failing = kResolutionErrorMissing,
     .cases = Names(kResolutionErrorMissing)},

    // Standard streams the suite must handle without hanging or failing.
    {.fault = "no_read_stdin", .failing = {}},
    {.fault = "stderr_flood", .failing = {}},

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
    {.fault = "poll_line_one_short",
     .failing = {{kPollDeliver,
                  {"poll should have received the message, got stdout: "},
                  "hello via tcp"},
                 {kSpool,
                  {"poll should have received the spooled message, got stdout: "},
                  "__REPLY_TO__:sender2"},
                 {kDeferred, {"poll must deliver REAL_MESSAGE on normal send; got: "}}},
     .cases = {kPollDeliver, kSpool, kDeferred}},
    {.fault = "poll_drops_reply_to", .failing = {}, .cases = {kPollDeliver, kSpool}},
    {.fault = "deferred_body_one_short",
     .failing = {{kDeferred,
                  {R"(on wake, poll should drain all messages incl. deferred; got: )"
                   R"("__REPLY_TO__:notifier\nDEFERRED_NOTIC\n)"}}},
     .cases = {kDeferred}},
    {.fault = "slow_wake",
     .failing = {{kDeferred, {"normal send did not wake poll within 2 s; captured stdout: "}}},
     .cases = {kDeferred}},
    {.fault = "poll_stdout_outlives_poll",
     .failing = {{kDeferred,
                  {"poll stdout did not end within 10 s after the poll exited; captured stdout: "
                   R"("__REPLY_TO__:notifier\nDEFERRED_NOTICE\n)"}}},
     .cases = {kDeferred}},

    // No tool at the path the suite was built with.
    {.fault = "", .failing = EveryCaseFailsToStart(), .suite = Suite::kMissingTool},

    // Another marker before the right id.
    {.fault = "markers_replaced",
     .failing = {{"native_list_one_default_terse", {"'ACTIVE:listone', got: OFFLINE:listone"}},
                 {"native_list_one_verbose_full", {"'ACTIVE:listvb', got: OFFLINE:listvb"}},
                 {"native_setup", {"'READY:testid', got: PENDING:testid"}},
                 {"native_stop_nonexistent", {"'STOPPED:nosuchid', got: NO_PERCH:nosuchid"}},
                 {"native_stop_all", {"'STOPPED:all', got: NO_PERCH:all"}},
                 {"native_deliver", {"'SENT:recvr', got: QUEUED:recvr"}},
                 {kBackCompat, {"deliver with both args should succeed, got: QUEUED:recvbc"}},
                 {"native_deliver_no_target", {"'NO_PERCH:nosuchid', got: UNKNOWN:nosuchid"}},
                 {kPollDeliver, {"deliver should confirm SENT:p2ptest, got: QUEUED:p2ptest"}}},
     .cases = {"native_list_one_default_terse", "native_list_one_verbose_full", "native_setup",
               "native_stop_nonexistent", "native_stop_all", "native_deliver", kBackCompat,
               "native_deliver_no_target", kPollDeliver}},
    {.fault = "reply_no_messages",
     .failing = {{"native_reply", {"reply stderr should contain REPLIED or NO_MESSAGES, got: "}}},
     .cases = {"native_reply"},
     .env = {{"AVIK_FAULT_DAMAGE_START", "NO_MESSAGES:"}},
     .name = "reply_no_messages_damaged_at_start"},

    // Two checks of one run failing together: the first in the case's order speaks.
    {.fault = "list_stdout_newline",
     .failing = {{"native_list_empty", {"list empty should exit 0\n  observed: 1"}}},
     .cases = {"native_list_empty"},
     .env = {{"AVIK_FAULT_EXIT", "1"}},
     .name = "list_fails_with_stdout"},
    {.fault = "list_hint_on_stdout",
     .failing = {{"native_list_empty", {"list empty stdout should be empty"}}},
     .cases = {"native_list_empty"}},
    {.fault = "ids_one_short",
     .failing = {{"native_list_one_default_terse", {"list should exit 0\n  observed: 2"}},
                 {"native_list_one_verbose_full", {"list --verbose should exit 0\n  observed: 2"}},
                 {"native_setup", {"setup should exit 0\n  observed: 2"}},
                 {"native_stop_all", {"stop --all should exit 0\n  observed: 2"}},
                 {"native_deliver", {"deliver should exit 0\n  observed: 2"}},
                 {kBackCompat, {"deliver with both args should exit 0\n  observed: 2"}},
                 {"native_deliver_no_target",
                  {"deliver to nonexistent should exit 1\n  observed: 2"}}},
     .cases = {"native_list_one_default_terse", "native_list_one_verbose_full", "native_setup",
               "native_stop_all", "native_deliver", kBackCompat, "native_deliver_no_target"},
     .env = {{"AVIK_FAULT_EXIT", "2"}},
     .name = "ids_one_short_and_exit_2"},
    {.fault = "setup_fails",
     .failing = {{"native_setup", {"setup should exit 0\n  observed: 1"}}},
     .cases = {"native_setup"}},
    {.fault = "verbose_always_on",
     .failing = {{"native_list_one_default_terse",
                  {"default list must NOT contain 'pending=', got: "}}},
     .cases = {"native_list_one_default_terse"}},
    {.fault = "verbose_always_on",
     .failing = {{"native_list_one_default_terse",
                  {"default list should contain 'ACTIVE:listone', got: ACTIVE:listonE"}}},
     .cases = {"native_list_one_default_terse"},
     .env = {{"AVIK_FAULT_DAMAGE_END", "ACTIVE:listone"}},
     .name = "verbose_always_on_and_id_damaged"},
    {.fault = "verbose_ignored",
     .failing = {{"native_list_one_verbose_full",
                  {"verbose list should contain 'pending=0', got: ACTIVE:listvb\n"}}},
     .cases = {"native_list_one_verbose_full"}},
    {.fault = "verbose_ignored",
     .failing = {{"native_list_one_verbose_full",
                  {"verbose list should contain 'ACTIVE:listvb', got: ACTIVE:listvB"}}},
     .cases = {"native_list_one_verbose_full"},
     .env = {{"AVIK_FAULT_DAMAGE_END", "ACTIVE:listvb"}},
     .name = "verbose_ignored_and_id_damaged"},
    {.fault = "resolution_as_usage",
     .failing = {{kPsyche, {"psyche-download without self_id should show resolution error"}},
                 {kSignoff, {"signoff true should attempt resolution and show error, got: "}}},
     .cases = {kPsyche, kSignoff}},
    {.fault = "signoff_true_as_self_id",
     .failing = {{kSignoff,
                  {"signoff true should attempt resolution and show error, got: NO_PERCH:true"}}},
     .cases = {kSignoff}},

    // Fixtures and environment.
    {.fault = "reads_host_settings", .failing = {}, .cases = {"native_setup", kPsyche}},
    {.fault = "perch_needs_inbox",
     .failing = {},
     .cases = {"native_list_one_default_terse", "native_list_one_verbose_full",
               "native_session_resume_skip_worker"}},
    {.fault = "reply_none_without_colon", .failing = {}, .cases = {"native_reply"}},
    {.fault = "empty_body_refused_first",
     .failing = {},
     .cases = {"native_deliver_no_target", kResolveDeliver, kResolveReply, kResolveSend,
               kCommuneNoId, kCommuneId}},
    {.fault = "resume_only_alive",
     .failing = {{"native_session_resume_skip_worker",
                  {"session-resume should include normal perch 'testbird', got: "}}},
     .cases = {"native_session_resume_skip_worker"}},
    {.fault = "",
     .failing = {},
     .cases = {"native_setup"},
     .env = {{"QVT_HOME", "/dev/null/qvt"}},
     .name = "sound_tool_with_qvt_home_set"},

    // Times: just inside a bound, which must pass, and just outside one.
    {.fault = "wake_after_1300ms", .failing = {}, .cases = {kDeferred}},
    {.fault = "slow_poll_setup", .failing = {}, .cases = {kPollDeliver, kDeferred}},
    {.fault = "poll_stdout_ends_before_grace", .failing = {}, .cases = {kDeferred}},
    {.fault = "deferred_shown_after_1s",
     .failing = {{kDeferred,
                  {"deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "}}},
     .cases = {kDeferred}},
    {.fault = "poll_last_line_unterminated", .failing = {}, .cases = {kPollDeliver, kSpool, kDeferred}},
};

}  // namespace

std::vector<Row> AllRows() {
  std::vector<Row> rows = kBaseRows;
  for (std::vector<Row> more : {DamageRows("first", kFirstTokenTexts, kFirstTokens),
                                DamageRows("second", kSecondTokenTexts, kSecondTokens),
                                DamageRows("third", R"("avik_id")", kThirdTokens)}) {
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

}  // namespace fault_matrix
