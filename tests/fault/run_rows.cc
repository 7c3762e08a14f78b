// The rows of how the cases run the tool: each run in exactly its form, each in a
// home of its case's own, once, in its order, and in the environment the suite
// hands on. A tool that fails the first run of one form in a new home fails the
// case that gives it, while the same run in any other form, or given a second
// time, would be the real tool's; so every argument and every step of a run is
// shown to be needed.

#include <string>
#include <utility>
#include <vector>

#include "fault_rows.h"

namespace fault_matrix {
namespace {

// One form the cases give, the cases that give it, and how they fail when the
// first run of that form in their home fails.
struct FormRow {
  std::string form;
  std::vector<std::string> cases;
  std::vector<Failing> failing;
  // A second fault, where the run matters only to a tool broken in that way too.
  std::string also = {};
};

// Tools broken twice: sound as long as each perch a later run names was set up.
const std::string kTwiceBroken =
    "reply_checks_own_perch,deliver_checks_target_first,commune_unknown_id_as_usage";

const std::vector<FormRow> kForms = {
    {"list",
     {"native_list_empty", "native_list_one_default_terse"},
     {{"native_list_empty", "list empty should exit 0\n  observed: 2\n  expected: 0"},
      {"native_list_one_default_terse", "list should exit 0\n  observed: 2\n  expected: 0"}}},
    {"list --verbose",
     {"native_list_one_verbose_full"},
     {{"native_list_one_verbose_full",
       "list --verbose should exit 0\n  observed: 2\n  expected: 0"}}},
    {"setup testid",
     {"native_setup"},
     {{"native_setup", "setup should exit 0\n  observed: 2\n  expected: 0"}}},
    {"stop nosuchid",
     {"native_stop_nonexistent"},
     {{"native_stop_nonexistent",
       "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: Usage: avik <command> "
       "[<args>]\n"}}},
    {"stop --all",
     {"native_stop_all"},
     {{"native_stop_all", "stop --all should exit 0\n  observed: 2\n  expected: 0"}}},
    {"cleanup-session",
     {"native_cleanup_session_empty"},
     {{"native_cleanup_session_empty",
       "cleanup-session empty should exit 0\n  observed: 2\n  expected: 0"}}},
    {"session-resume",
     {"native_session_resume_empty", "native_session_resume_skip_worker"},
     {{"native_session_resume_empty",
       "session-resume empty should exit 0\n  observed: 2\n  expected: 0"},
      {"native_session_resume_skip_worker",
       "session-resume should include normal perch 'testbird', got: "}}},
    {"setup recvr",
     {"native_deliver"},
     {{"native_deliver", "deliver should exit 0\n  observed: 1\n  expected: 0"}}},
    {"deliver recvr senderid",
     {"native_deliver"},
     {{"native_deliver", "deliver should exit 0\n  observed: 2\n  expected: 0"}}},
    {"deliver nosuchid fromid",
     {"native_deliver_no_target"},
     {{"native_deliver_no_target",
       "deliver to nonexistent should exit 1\n  observed: 2\n  expected: 1"}}},
    {"setup replier",
     {"native_reply"},
     {{"native_reply",
       "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_PERCH:replier (no registered "
       "perch with this id)\n"}},
     "reply_checks_own_perch"},
    {"setup target",
     {"native_reply"},
     {{"native_reply",
       "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_PERCH:target (no registered "
       "perch with this id)\n"}}},
    {"deliver replier target",
     {"native_reply"},
     {{"native_reply",
       "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_MESSAGES target (replier has "
       "received no message from it; nothing sent)\n"}},
     "reply_none_without_colon"},
    {"reply target replier",
     {"native_reply"},
     {{"native_reply",
       "reply stderr should contain REPLIED or NO_MESSAGES, got: Usage: avik <command> "
       "[<args>]\n"}}},
    {"poll p2ptest --setup --once",
     {kPollDeliver},
     {{kPollDeliver,
       "deliver should confirm SENT:p2ptest, got: NO_PERCH:p2ptest (no registered perch with this "
       "id)\n"}}},
    {"deliver p2ptest sender",
     {kPollDeliver},
     {{kPollDeliver,
       "deliver should confirm SENT:p2ptest, got: Usage: avik <command> [<args>]\n"}}},
    {"poll parent --setup --once",
     {kDeferred},
     {{kDeferred,
       "avik send --deferred should exit 0; stderr: NO_PERCH:parent (no registered perch with this "
       "id)\n\n  observed: 1\n  expected: 0"}}},
    {"send parent notifier --deferred",
     {kDeferred},
     {{kDeferred,
       "avik send --deferred should exit 0; stderr: Usage: avik <command> [<args>]\n\n  observed: "
       "2\n  expected: 0"}}},
    {"send parent notifier",
     {kDeferred},
     {{kDeferred,
       "avik send (normal) should exit 0; stderr: Usage: avik <command> [<args>]\n\n  observed: "
       "2\n  expected: 0"}}},
    {"setup spooltest",
     {kSpool},
     {{kSpool, "assertion `observed == expected` failed\n  observed: 1\n  expected: 0"}}},
    {"deliver spooltest sender2",
     {kSpool},
     {{kSpool, "assertion `observed == expected` failed\n  observed: 2\n  expected: 0"}}},
    {"poll spooltest --once",
     {kSpool},
     {{kSpool, "poll should have received the spooled message, got stdout: "}}},
    {"setup targetid",
     {kResolveDeliver},
     {{kResolveDeliver,
       "deliver without from stderr should contain resolution error, got: NO_PERCH:targetid (no "
       "registered perch with this id)\n"}},
     "deliver_checks_target_first"},
    {"deliver targetid",
     {kResolveDeliver},
     {{kResolveDeliver,
       "deliver without from should exit 1 when resolution fails\n  observed: 2\n  expected: 1"}}},
    {"setup recvbc",
     {kBackCompat},
     {{kBackCompat, "deliver with both args should exit 0\n  observed: 1\n  expected: 0"}}},
    {"deliver recvbc frombc",
     {kBackCompat},
     {{kBackCompat, "deliver with both args should exit 0\n  observed: 2\n  expected: 0"}}},
    {"reply sometarget",
     {kResolveReply},
     {{kResolveReply,
       "reply without my_id should exit 1 when resolution fails\n  observed: 2\n  expected: 1"}}},
    {"send sometarget",
     {kResolveSend},
     {{kResolveSend,
       "send without from should exit 1 when resolution fails\n  observed: 2\n  expected: 1"}}},
    {"reboot",
     {kResolveReboot},
     {{kResolveReboot,
       "reboot without id should exit 1 when resolution fails\n  observed: 2\n  expected: 1"}}},
    {"live commune hello",
     {kCommuneNoId},
     {{kCommuneNoId,
       "commune without self_id should not produce a usage error of the argument parser, got: "
       "Usage: avik <command> [<args>]\n"}}},
    {"setup communer",
     {kCommuneId},
     {{kCommuneId,
       "commune with explicit id should not produce usage error, got: Usage: avik live commune "
       "[<self-id>] < message\n"}},
     "commune_unknown_id_as_usage"},
    {"live commune communer",
     {kCommuneId},
     {{kCommuneId,
       "commune with explicit id should not produce usage error, got: Usage: avik <command> "
       "[<args>]\n"}}},
    {"live psyche-download",
     {kPsyche},
     {{kPsyche,
       "psyche-download without self_id should exit 1 when resolution fails\n  observed: 2\n  "
       "expected: 1"}}},
    {"live signoff true",
     {kSignoff},
     {{kSignoff,
       "signoff true should exit 1 when resolution fails\n  observed: 2\n  expected: 1"}}},
};

std::vector<Row> FormRows() {
  std::vector<Row> rows;
  for (const FormRow& f : kForms) {
    std::string name = "first_run_fails_" + f.form;
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    Row row{.fault = "first_run_fails",
            .failing = f.failing,
            .cases = f.cases,
            .env = {{"AVIK_FAULT_FORM", f.form}},
            .name = name};
    if (!f.also.empty()) {
      row.env.emplace_back("AVIK_FAULT_ALSO", f.also);
      row.name += "_and_" + f.also;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<Row> kRunRows = {
    // The first run in a new home, whatever its form, fails every case there
    // (where that run is a set-up, through a later run that needs it); not so
    // when a case runs it twice, nor in one of two cases that share one home.
    {.fault = "first_run_fails",
     .failing =
         {{kDeferred,
           "avik send --deferred should exit 0; stderr: NO_PERCH:parent (no registered perch with "
           "this id)\n\n  observed: 1\n  expected: 0"},
          {"native_cleanup_session_empty",
           "cleanup-session empty should exit 0\n  observed: 2\n  expected: 0"},
          {"native_deliver", "deliver should exit 0\n  observed: 1\n  expected: 0"},
          {"native_deliver_no_target",
           "deliver to nonexistent should exit 1\n  observed: 2\n  expected: 1"},
          {kBackCompat, "deliver with both args should exit 0\n  observed: 1\n  expected: 0"},
          {"native_list_empty", "list empty should exit 0\n  observed: 2\n  expected: 0"},
          {"native_list_one_default_terse", "list should exit 0\n  observed: 2\n  expected: 0"},
          {"native_list_one_verbose_full",
           "list --verbose should exit 0\n  observed: 2\n  expected: 0"},
          {kCommuneNoId,
           "commune without self_id should not produce a usage error of the argument parser, got: "
           "Usage: avik <command> [<args>]\n"},
          {kPsyche,
           "psyche-download without self_id should exit 1 when resolution fails\n  observed: 2\n  "
           "expected: 1"},
          {kSignoff,
           "signoff true should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
          {kPollDeliver,
           "deliver should confirm SENT:p2ptest, got: NO_PERCH:p2ptest (no registered perch with "
           "this id)\n"},
          {kResolveReboot,
           "reboot without id should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
          {kResolveReply,
           "reply without my_id should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
          {kResolveSend,
           "send without from should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
          {"native_session_resume_empty",
           "session-resume empty should exit 0\n  observed: 2\n  expected: 0"},
          {"native_session_resume_skip_worker",
           "session-resume should include normal perch 'testbird', got: "},
          {"native_setup", "setup should exit 0\n  observed: 2\n  expected: 0"},
          {kSpool, "assertion `observed == expected` failed\n  observed: 1\n  expected: 0"},
          {"native_stop_all", "stop --all should exit 0\n  observed: 2\n  expected: 0"},
          {"native_stop_nonexistent",
           "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: Usage: avik <command> "
           "[<args>]\n"},
          {kResolveDeliver,
           "deliver without from stderr should contain resolution error, got: "
           "NO_PERCH:targetid (no registered perch with this id)\n"},
          {kCommuneId,
           "commune with explicit id should not produce usage error, got: Usage: avik live "
           "commune [<self-id>] < message\n"},
          {"native_reply",
           "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_PERCH:replier (no "
           "registered perch with this id)\n"}},
     .env = {{"AVIK_FAULT_ALSO", kTwiceBroken}},
     .name = "first_run_in_a_new_home_fails"},

    // The perches set up first are those the later runs name: the explicit id,
    // the replying perch, the target of a deliver without its sender.
    {.fault = "reply_checks_own_perch", .failing = {}, .cases = {"native_reply"}},
    {.fault = "deliver_checks_target_first", .failing = {}, .cases = {kResolveDeliver}},
    {.fault = "commune_unknown_id_as_usage",
     .failing = {{kCommuneNoId,
                  "commune without self_id should not produce a usage error of the argument "
                  "parser, got: Usage: avik live commune [<self-id>] < message\n"}},
     .cases = {kCommuneNoId, kCommuneId}},

    // Variables: the suite sets none of its own to the empty text, and hands its
    // own session id on to every run but the main runs of the resolution cases.
    {.fault = "empty_variable_refused", .failing = {}},
    {.fault = "cleanup_of_empty_session_fails",
     .failing = {},
     .cases = {"native_cleanup_session_empty"}},
    {.fault = "cleanup_of_empty_session_fails",
     .failing = {{"native_cleanup_session_empty",
                  "cleanup-session empty should exit 0\n  observed: 1\n  expected: 0"}},
     .cases = {"native_cleanup_session_empty"},
     .env = {{"AVIK_SESSION_ID", "test-session"}},
     .name = "cleanup_of_empty_session_fails_with_session_id_set"},
};

}  // namespace

std::vector<Row> RunRows() {
  std::vector<Row> rows = kRunRows;
  for (Row& row : FormRows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace fault_matrix
