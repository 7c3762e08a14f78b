/*
 * Holds the expectations that the parameterised FaultMatrix test works through: each Row pairs a
 * fault setting and an environment with the cases to run and the exact messages they should fail
 * with. The tables of expected failures come first, and kBaseRows copies several of them while it
 * is itself being initialised, so they have to stay above it. DamageRows turns the token tables
 * into further rows, and AllRows joins those with kBaseRows and the rows of RunRows. The test then
 * compares each reported failure with its expected text through MessageMatches, which lets only
 * the marked number holes vary.
 */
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

// Builds the expected failures of the kMissingTool row by joining each case's text from kFirstRuns
// with one shared system error. That row names no cases, so the test runs the whole suite for it
// and demands a pass from any case without an entry here; kFirstRuns therefore needs a line for
// every case of the suite. The call happens while kBaseRows is being initialised, which works
// because kFirstRuns is defined earlier in the same file and so is already filled.
std::vector<Failing> EveryCaseFailsToStart() {
  // The path comes from MISSING_TOOL, so the expected text follows whatever path is configured
  // instead of repeating it. Starting from a std::string makes each + a string join, since two C
  // strings cannot be added. The words after the path are the usual text for errno 2 (ENOENT), and
  // they are compared character for character, so a different wording in the suite's report would
  // fail every case of this row.
  const std::string error =
      std::string("cannot start ") + MISSING_TOOL + ": No such file or directory (errno 2)";
  // Filled in the order of kFirstRuns. The order does not affect the verdicts, because the test
  // looks up each expected failure by its case name.
  std::vector<Failing> failing;
  // Each line of the table gives exactly one entry. Only the text of a case's first run matters
  // here: that run already ends the case when the tool cannot be started, so the messages of its
  // later checks have no place in this list.
  for (const auto& [name, start_message] : kFirstRuns) {
    // The start check's own text before the error, or the error alone.
    if (start_message.empty()) {
      // native_reply takes this branch, as its text in the table is empty. Its expected message is
      // then just "cannot start <path>: No such file or directory (errno 2)"; the other branch
      // would put a stray ": " in front of it, and the exact comparison would fail.
      failing.push_back({name, error});
    } else {
      // For native_deliver this gives "setup recvr failed: cannot start <path>: No such file or
      // directory (errno 2)". The ": " is added here, so the texts in kFirstRuns must not end in a
      // separator of their own.
      failing.push_back({name, start_message + ": " + error});
    }
  }
  // Plain strings throughout, without a number hole: the errno is fixed at 2, so MessageMatches
  // compares these messages in full at its first step.
  return failing;
}

// The resolution error missing from stderr, in every case that looks for it.
const std::vector<Failing> kResolutionErrorMissing = {
    {kResolveDeliver, "deliver without from stderr should contain resolution error, got: "},
    {kPsyche, "psyche-download without self_id should show resolution error, got: "},
    {kSignoff, "signoff true should attempt resolution and show error, got: "},
    {kResolveReboot, "reboot without id should show resolution error, got: "},
    {kResolveReply, "reply without my_id should show resolution error, got: "},
    {kResolveSend, "send without from should show resolution error, got: "}};

// The resolution error reworded, in every case that looks for it.
const std::vector<Failing> kResolutionErrorReworded = {
    {kResolveDeliver,
     "deliver without from stderr should contain resolution error, got: avik: Could not determine "
     "your id: no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik "
     "send targetid <your-id>` or `avik deliver targetid <your-id>`.\n"},
    {kPsyche,
     "psyche-download without self_id should show resolution error, got: avik: Could not determine "
     "your id: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
     "registered perch as last_used. Pass your id explicitly, e.g. `avik live psyche-download "
     "<your-id>`.\n"},
    {kSignoff,
     "signoff true should attempt resolution and show error, got: avik: Could not determine your "
     "id: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no registered "
     "perch as last_used. Pass your id explicitly, e.g. `avik live signoff <your-id>`.\n"},
    {kResolveReboot,
     "reboot without id should show resolution error, got: avik: Could not determine your id: no "
     "id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik reboot "
     "<your-id>`.\n"},
    {kResolveReply,
     "reply without my_id should show resolution error, got: avik: Could not determine your id: no "
     "id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik reply "
     "sometarget <your-id>`.\n"},
    {kResolveSend,
     "send without from should show resolution error, got: avik: Could not determine your id: no "
     "id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik send sometarget "
     "<your-id>`.\n"}};

// Derives a row's cases from its expected failures, so that the row runs just the cases that
// should fail and the two lists cannot drift apart when a table gains or loses an entry. The table
// must not be empty: the test reads an empty list of cases as the whole suite, so the row would
// widen to every case instead of running none.
std::vector<std::string> Names(const std::vector<Failing>& failing) {
  std::vector<std::string> names;
  // Order and repeats are kept as they stand. A table should name each case once: a repeated name
  // would count twice when the test compares the number of verdicts with the number of cases, and
  // the lookup of the expected message stops at the first entry of that name, so the second
  // message would never be compared.
  for (const Failing& f : failing) names.push_back(f.name);
  return names;
}

// Every id after a marker, and every perch session-resume names, one character short.
const std::vector<Failing> kIdsOneShort = {
    {"native_deliver", "deliver stderr should contain 'SENT:recvr', got: SENT:recv\n"},
    {"native_deliver_no_target",
     "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: NO_PERCH:nosuchi (no "
     "registered perch with this id)\n"},
    {kBackCompat, "deliver with both args should succeed, got: SENT:recvb\n"},
    {"native_list_one_default_terse",
     "default list should contain 'ACTIVE:listone', got: ACTIVE:liston\n"},
    {"native_list_one_verbose_full",
     "verbose list should contain 'ACTIVE:listvb', got: ACTIVE:listv pending=0 "
     "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"},
    {kPollDeliver, "deliver should confirm SENT:p2ptest, got: SENT:p2ptes\n"},
    {"native_session_resume_skip_worker",
     "session-resume should include normal perch 'testbird', got: testbir\n"},
    {"native_setup", "setup stderr should contain 'READY:testid', got: READY:testi\n"},
    {"native_stop_all", "stop_all stderr should contain 'STOPPED:all', got: STOPPED:al\n"},
    {"native_stop_nonexistent",
     "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: STOPPED:nosuchi\n"}};

// Tokens damaged at one end, the first a case looks for in one row, the second
// in another, so that each is the one check that fails in its case. A check that
// looked only at the rest of its token would pass.
const std::vector<Failing> kFirstTokensAtStart = {
    {kDeferred,
     "poll must deliver REAL_MESSAGE on normal send; got: "
     "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nrEAL_MESSAGE\\n\""},
    {"native_deliver", "deliver stderr should contain 'SENT:recvr', got: sENT:recvr\n"},
    {"native_deliver_no_target",
     "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: nO_PERCH:nosuchid (no "
     "registered perch with this id)\n"},
    {kBackCompat, "deliver with both args should succeed, got: sENT:recvbc\n"},
    {kResolveDeliver,
     "deliver without from stderr should contain resolution error, got: avik: could not determine "
     "your perch: no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik "
     "send targetid <your-id>` or `avik deliver targetid <your-id>`.\n"},
    {"native_list_empty",
     "list_empty stderr should contain the LIST-05 hint, got: no online listeners. Pass --all to "
     "include offline.\n"},
    {"native_list_one_default_terse",
     "default list should contain 'ACTIVE:listone', got: aCTIVE:listone\n"},
    {"native_list_one_verbose_full",
     "verbose list should contain 'ACTIVE:listvb', got: aCTIVE:listvb pending=0 "
     "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"},
    {kPsyche,
     "psyche-download without self_id should show resolution error, got: avik: could not determine "
     "your perch: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
     "registered perch as last_used. Pass your id explicitly, e.g. `avik live psyche-download "
     "<your-id>`.\n"},
    {kSignoff,
     "signoff true should attempt resolution and show error, got: avik: could not determine your "
     "perch: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
     "registered perch as last_used. Pass your id explicitly, e.g. `avik live signoff "
     "<your-id>`.\n"},
    {kPollDeliver, "deliver should confirm SENT:p2ptest, got: sENT:p2ptest\n"},
    {kResolveReboot,
     "reboot without id should show resolution error, got: avik: could not determine your perch: "
     "no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik reboot "
     "<your-id>`.\n"},
    {"native_reply", "reply stderr should contain REPLIED or NO_MESSAGES, got: rEPLIED:target\n"},
    {kResolveReply,
     "reply without my_id should show resolution error, got: avik: could not determine your perch: "
     "no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik reply "
     "sometarget <your-id>`.\n"},
    {kResolveSend,
     "send without from should show resolution error, got: avik: could not determine your perch: "
     "no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik send "
     "sometarget <your-id>`.\n"},
    {"native_session_resume_skip_worker",
     "session-resume should include normal perch 'testbird', got: Testbird\n"},
    {"native_setup", "setup stderr should contain 'READY:testid', got: rEADY:testid\n"},
    {kSpool,
     "poll should have received the spooled message, got stdout: _REPLY_TO__:sender2\nSpooled "
     "message\n"},
    {"native_stop_all", "stop_all stderr should contain 'STOPPED:all', got: sTOPPED:all\n"},
    {"native_stop_nonexistent",
     "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: sTOPPED:nosuchid\n"}};
// The same cases as in kFirstTokensAtStart, with the last character of each token changed instead
// of the first. The messages show what the damage does: a letter switches case (SENT:recvr becomes
// SENT:recvR), a digit goes up by one (sender2 becomes sender3), and punctuation is dropped
// (REPLIED: loses its colon, the list hint its full stop). The spool entry shows two damaged
// tokens in one output, because both the reply marker and the message body are listed in
// kFirstTokenTexts.
const std::vector<Failing> kFirstTokensAtEnd = {
    {kDeferred,
     "poll must deliver REAL_MESSAGE on normal send; got: "
     "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nREAL_MESSAGe\\n\""},
    {"native_deliver", "deliver stderr should contain 'SENT:recvr', got: SENT:recvR\n"},
    {"native_deliver_no_target",
     "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: NO_PERCH:nosuchiD (no "
     "registered perch with this id)\n"},
    {kBackCompat, "deliver with both args should succeed, got: SENT:recvbC\n"},
    {kResolveDeliver,
     "deliver without from stderr should contain resolution error, got: avik: Could not determine "
     "your percH: no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik "
     "send targetid <your-id>` or `avik deliver targetid <your-id>`.\n"},
    {"native_list_empty",
     "list_empty stderr should contain the LIST-05 hint, got: No online listeners. Pass --all to "
     "include offline\n"},
    {"native_list_one_default_terse",
     "default list should contain 'ACTIVE:listone', got: ACTIVE:listonE\n"},
    {"native_list_one_verbose_full",
     "verbose list should contain 'ACTIVE:listvb', got: ACTIVE:listvB pending=0 "
     "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"},
    {kPsyche,
     "psyche-download without self_id should show resolution error, got: avik: Could not determine "
     "your percH: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
     "registered perch as last_used. Pass your id explicitly, e.g. `avik live psyche-download "
     "<your-id>`.\n"},
    {kSignoff,
     "signoff true should attempt resolution and show error, got: avik: Could not determine your "
     "percH: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
     "registered perch as last_used. Pass your id explicitly, e.g. `avik live signoff "
     "<your-id>`.\n"},
    {kPollDeliver, "deliver should confirm SENT:p2ptest, got: SENT:p2ptesT\n"},
    {kResolveReboot,
     "reboot without id should show resolution error, got: avik: Could not determine your percH: "
     "no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik reboot "
     "<your-id>`.\n"},
    {"native_reply", "reply stderr should contain REPLIED or NO_MESSAGES, got: REPLIEDtarget\n"},
    {kResolveReply,
     "reply without my_id should show resolution error, got: avik: Could not determine your percH: "
     "no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik reply "
     "sometarget <your-id>`.\n"},
    {kResolveSend,
     "send without from should show resolution error, got: avik: Could not determine your percH: "
     "no id given and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik send "
     "sometarget <your-id>`.\n"},
    {"native_session_resume_skip_worker",
     "session-resume should include normal perch 'testbird', got: testbirD\n"},
    {"native_setup", "setup stderr should contain 'READY:testid', got: READY:testiD\n"},
    {kSpool,
     "poll should have received the spooled message, got stdout: __REPLY_TO__:sender3\nspooled "
     "messagE\n"},
    {"native_stop_all", "stop_all stderr should contain 'STOPPED:all', got: STOPPED:alL\n"},
    {"native_stop_nonexistent",
     "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: STOPPED:nosuchiD\n"}};
// The tokens to damage, separated by "|", handed to the faulty tool as one environment value. The
// same string serves the start row and the end row, so a change here has to be matched in both
// kFirstTokensAtStart and kFirstTokensAtEnd. Adjacent literals are joined without anything between
// them, so every line but the last needs its closing "|"; without it the last token of one line
// and the first of the next would merge into one text that no output contains.
const std::string kFirstTokenTexts =
    "No online listeners. Pass --all to include offline.|ACTIVE:listone|ACTIVE:listvb|"
    "READY:testid|STOPPED:nosuchid|STOPPED:all|SENT:recvr|SENT:recvbc|NO_PERCH:nosuchid|"
    "REPLIED:|testbird|SENT:p2ptest|spooled message|__REPLY_TO__:sender2|REAL_MESSAGE|"
    "Could not determine your perch";
// Covers the cases that look for a second token once the first is found. Only the tokens in
// kSecondTokenTexts are damaged, so the first check still passes and the message comes from the
// second one. In the resolution error, for example, "Could not determine your perch" is intact and
// only "avik send" turns into "Avik send"; the "avik deliver" hint beside it keeps its spelling,
// as it is not a listed token.
const std::vector<Failing> kSecondTokensAtStart = {
    {kDeferred,
     "on wake, poll should drain all messages incl. deferred; got: "
     "\"__REPLY_TO__:notifier\\ndEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""},
    {kResolveDeliver,
     "error should contain command hint, got: avik: Could not determine your perch: no id given "
     "and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `Avik send targetid <your-id>` "
     "or `avik deliver targetid <your-id>`.\n"},
    {"native_list_one_verbose_full",
     "verbose list should contain 'pending=0', got: ACTIVE:listvb Pending=0 "
     "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"},
    {kPollDeliver,
     "poll should have received the message, got stdout: __REPLY_TO__:sender\nHello via tcp\n"}};
// The counterpart of kSecondTokensAtStart, with the damage on the last character. "pending=0" ends
// in a digit, so it turns into "pending=1", while the three tokens that end in a letter switch its
// case, as in "avik senD". A check that looked for "pending=" without the count would accept the
// damaged line, and this row would then report that the case should have failed.
const std::vector<Failing> kSecondTokensAtEnd = {
    {kDeferred,
     "on wake, poll should drain all messages incl. deferred; got: "
     "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICe\\n__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""},
    {kResolveDeliver,
     "error should contain command hint, got: avik: Could not determine your perch: no id given "
     "and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. `avik senD targetid <your-id>` "
     "or `avik deliver targetid <your-id>`.\n"},
    {"native_list_one_verbose_full",
     "verbose list should contain 'pending=0', got: ACTIVE:listvb pending=1 "
     "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"},
    {kPollDeliver,
     "poll should have received the message, got stdout: __REPLY_TO__:sender\nhello via tcP\n"}};
// One token for each of the four cases in the second tables: "pending=0" for the verbose listing,
// "avik send" for kResolveDeliver, "hello via tcp" for kPollDeliver and "DEFERRED_NOTICE" for
// kDeferred. They cannot simply be added to kFirstTokenTexts: there the first check of each case
// would already fail and its message would hide the second check.
const std::string kSecondTokenTexts = "pending=0|avik send|hello via tcp|DEFERRED_NOTICE";
// Only the verbose listing has a third token, the record's key together with its quotes. The first
// character of that token is the opening quote, which is dropped like other punctuation, so the
// record starts with {avik_id" while ACTIVE:listvb and pending=0 stay whole and pass their checks.
// A check for the bare word avik_id would not notice the difference.
const std::vector<Failing> kThirdTokensAtStart = {
    {"native_list_one_verbose_full",
     "verbose list should contain info.json dump key '\"avik_id\"', got: ACTIVE:listvb pending=0 "
     "{avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}};
// Here the closing quote of the key is missing, so the record reads {"avik_id:"listvb" and so on.
// Together with the start row this pins both quotes: a check that left out either one would pass
// in one of the two rows, where the case is expected to fail.
const std::vector<Failing> kThirdTokensAtEnd = {
    {"native_list_one_verbose_full",
     "verbose list should contain info.json dump key '\"avik_id\"', got: ACTIVE:listvb pending=0 "
     "{\"avik_id:\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:"
     "00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}};

// Makes the two rows of one token group, one that damages the start of the tokens and one that
// damages the end. Both use the same fault and the same token string; what differs is the
// environment variable that carries the string, the expected messages and the name. The group is
// only a prefix for the names, so it must differ between calls. at_start and at_end have the same
// type, so swapping them compiles and shows up only as wrong messages when the matrix runs.
std::vector<Row> DamageRows(const std::string& group, const std::string& tokens,
                            const std::vector<Failing>& at_start,
                            const std::vector<Failing>& at_end) {
  // Ends up with exactly two rows, start before end, whatever the tables hold. An empty table
  // would still give a row, and through Names that row would run the whole suite, so a group needs
  // at least one failing case at each end.
  std::vector<Row> rows;
  // std::pair deduces const char* for both "START" and "END" although the literals differ in
  // length, which gives the braced list a single element type. The tables go in as pointers so
  // that the loop does not copy them; they point at the caller's arguments, which outlive the
  // loop.
  for (const auto& [at, failing] : {std::pair{"START", &at_start}, std::pair{"END", &at_end}}) {
    // The six damage rows share the fault "tokens_damaged", and RowName falls back to the fault
    // when a row has no name. Without a name of their own they would all show up under the same
    // one in the test list and in the dump of failures.
    std::string name = group + "_tokens_damaged_at_" + at;
    // The end is spelled in capitals because it also completes the name of the environment
    // variable below, so the row's name is lowered here as a whole:
    // "first_tokens_damaged_at_START" becomes "first_tokens_damaged_at_start". The lambda takes an
    // unsigned char because std::tolower is undefined for negative values other than EOF, which a
    // plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The designators have to follow the order in which Row declares its fields. Cases come from
    // the same table as the failures, so every case of the row is expected to fail and the suite
    // must end with status 1. Only one of the two variables, AVIK_FAULT_DAMAGE_START or
    // AVIK_FAULT_DAMAGE_END, is set per row; with both set, the output would be damaged at both
    // ends and no longer match either table.
    rows.push_back({.fault = "tokens_damaged",
                    .failing = *failing,
                    .cases = Names(*failing),
                    .env = {{std::string("AVIK_FAULT_DAMAGE_") + at, tokens}},
                    .name = name});
  }
  // The rows hold copies of the failures, names and tokens, so nothing in the result refers back
  // to the arguments.
  return rows;
}

// A row without cases runs the whole suite, so its failing list must be complete: any other case
// that fails breaks the row. With cases given, each failing case must be among them, or the test
// reports it. A row without a name takes its fault as the name, so rows that reuse a fault under
// another environment need one, as exit_1_becomes_0 does. The row that sets QVT_HOME needs one
// too: with no fault and some environment it would be called sound_tool_with_session_id_set.
// Process ids vary between runs and are written as {number}.
const std::vector<Row> kBaseRows = {
    // The sound tool behind the stand-in, and with a session id in the suite's own
    // environment that every main run of the resolution cases must not see.
    {.fault = "", .failing = {}},
    {.fault = "", .failing = {}, .env = {{"AVIK_SESSION_ID", "test-session"}}},

    // One-shot commands.
    {"setup_token_on_stdout",
     {{"native_setup", "setup stderr should contain 'READY:testid', got: "}}},
    // The perch is not registered, so delivering to it fails.
    {"setup_loses_ready",
     {{"native_deliver", "deliver should exit 0\n  observed: 1\n  expected: 0"},
      {kBackCompat, "deliver with both args should exit 0\n  observed: 1\n  expected: 0"},
      {"native_setup", "assertion failed: exists(home / \".qvt/avikery/testid/ready\")"},
      {kSpool, "assertion `observed == expected` failed\n  observed: 1\n  expected: 0"}}},
    {"stop_exit_3",
     {{"native_stop_all", "stop --all should exit 0\n  observed: 3\n  expected: 0"}}},
    {"list_stdout_newline", {{"native_list_empty", "list empty stdout should be empty"}}},
    {"list_shows_pending",
     {{"native_list_one_default_terse",
       "default list must NOT contain 'pending=', got: ACTIVE:listone pending=0\n"}}},
    {"list_dumps_record",
     {{"native_list_one_default_terse",
       "default list must NOT contain info.json dump signature '\"avik_id\"', got: "
       "ACTIVE:listone\n{\"avik_id\":\"listone\",\"pid\":{number},\"mode\":\"listen\",\"started\":"
       "\"2026-01-01T00:00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}}},
    {"verbose_without_pending",
     {{"native_list_one_verbose_full",
       "verbose list should contain 'pending=0', got: ACTIVE:listvb waiting=0 "
       "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-01T00:"
       "00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}}},
    {"deliver_exit_2",
     {{"native_deliver", "deliver should exit 0\n  observed: 2\n  expected: 0"},
      {kBackCompat, "deliver with both args should exit 0\n  observed: 2\n  expected: 0"},
      {kSpool, "assertion `observed == expected` failed\n  observed: 2\n  expected: 0"}}},
    {"killed_by_signal",
     {{"native_deliver", "deliver should exit 0\n  observed: -1\n  expected: 0"},
      {"native_deliver_no_target",
       "deliver to nonexistent should exit 1\n  observed: -1\n  expected: 1"},
      {kBackCompat, "deliver with both args should exit 0\n  observed: -1\n  expected: 0"},
      {kResolveDeliver,
       "deliver without from should exit 1 when resolution fails\n  observed: -1\n  expected: 1"},
      {kSpool, "assertion `observed == expected` failed\n  observed: -1\n  expected: 0"}}},
    {"no_send_hint",
     {{kResolveDeliver,
       "error should contain command hint, got: avik: Could not determine your perch: no id given "
       "and AVIK_SESSION_ID is not set. Pass your id explicitly, e.g. ` targetid <your-id>` or "
       "`avik deliver targetid <your-id>`.\n"}}},
    {"reply_without_colon",
     {{"native_reply",
       "reply stderr should contain REPLIED or NO_MESSAGES, got: REPLIED target\n"}}},
    {"resume_names_worker",
     {{"native_session_resume_skip_worker",
       "session-resume should NOT include worker perch 'testbird-w1', got: "
       "testbird\ntestbird-w1\n"}}},
    {"resume_on_stderr",
     {{"native_session_resume_skip_worker",
       "session-resume should include normal perch 'testbird', got: "}}},
    {"usage_lower",
     {{kCommuneNoId,
       "commune without self_id should not produce a usage error of the argument parser, got: avik "
       "live commune: ignoring \"hello\" (not a registered perch id)\navik: Could not determine "
       "your perch: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
       "registered perch as last_used. Pass your id explicitly, e.g. `avik live commune "
       "<your-id>`.\nusage: avik live <command> [<self-id>]\n"}}},
    {"usage_upper",
     {{kCommuneId,
       "commune with explicit id should not produce usage error, got: COMMUNED:0 (no other "
       "registered perch)\nUsage: avik live <command> [<self-id>]\n"},
      {kCommuneNoId,
       "commune without self_id should not produce a usage error of the argument parser, got: avik "
       "live commune: ignoring \"hello\" (not a registered perch id)\navik: Could not determine "
       "your perch: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json names no "
       "registered perch as last_used. Pass your id explicitly, e.g. `avik live commune "
       "<your-id>`.\nUsage: avik live <command> [<self-id>]\n"},
      {kPsyche,
       "psyche-download should not show a usage error of the argument parser, got: avik: Could not "
       "determine your perch: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json "
       "names no registered perch as last_used. Pass your id explicitly, e.g. `avik live "
       "psyche-download <your-id>`.\nUsage: avik live <command> [<self-id>]\n"},
      {kSignoff,
       "signoff true should not show a usage error of the argument parser, got: avik: Could not "
       "determine your perch: no id given and AVIK_SESSION_ID is not set, and LIVE_AGENT_IDS.json "
       "names no registered perch as last_used. Pass your id explicitly, e.g. `avik live signoff "
       "<your-id>`.\nUsage: avik live <command> [<self-id>]\n"}}},
    {"resolution_on_stdout", kResolutionErrorMissing},
    {"exit_1_becomes_2",
     {{"native_deliver_no_target",
       "deliver to nonexistent should exit 1\n  observed: 2\n  expected: 1"},
      {kResolveDeliver,
       "deliver without from should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
      {kPsyche,
       "psyche-download without self_id should exit 1 when resolution fails\n  observed: 2\n  "
       "expected: 1"},
      {kSignoff, "signoff true should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
      {kResolveReboot,
       "reboot without id should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
      {kResolveReply,
       "reply without my_id should exit 1 when resolution fails\n  observed: 2\n  expected: 1"},
      {kResolveSend,
       "send without from should exit 1 when resolution fails\n  observed: 2\n  expected: 1"}}},
    // A failure that ends with exit 0, its error still printed: a check that judged
    // the exit code only when it was not 0 would let it by.
    {.fault = "exit_1_becomes_2",
     .failing =
         {{"native_deliver_no_target",
           "deliver to nonexistent should exit 1\n  observed: 0\n  expected: 1"},
          {kResolveDeliver,
           "deliver without from should exit 1 when resolution fails\n  observed: 0\n  expected: "
           "1"},
          {kPsyche,
           "psyche-download without self_id should exit 1 when resolution fails\n  observed: 0\n  "
           "expected: 1"},
          {kSignoff,
           "signoff true should exit 1 when resolution fails\n  observed: 0\n  expected: 1"},
          {kResolveReboot,
           "reboot without id should exit 1 when resolution fails\n  observed: 0\n  expected: 1"},
          {kResolveReply,
           "reply without my_id should exit 1 when resolution fails\n  observed: 0\n  expected: 1"},
          {kResolveSend,
           "send without from should exit 1 when resolution fails\n  observed: 0\n  expected: 1"}},
     .cases = {"native_deliver_no_target", kResolveDeliver, kPsyche, kSignoff, kResolveReboot,
               kResolveReply, kResolveSend},
     .env = {{"AVIK_FAULT_EXIT", "0"}},
     .name = "exit_1_becomes_0"},

    // Right text, wrong exit code; and tokens that are almost right. These rows run
    // only the cases they concern.
    {.fault = "success_exits_1",
     .failing = {{kDeferred,
                  "avik send --deferred should exit 0; stderr: SENT:parent\n\n  observed: 1\n  "
                  "expected: 0"},
                 {"native_cleanup_session_empty",
                  "cleanup-session empty should exit 0\n  observed: 1\n  expected: 0"},
                 {"native_list_empty", "list empty should exit 0\n  observed: 1\n  expected: 0"},
                 {"native_list_one_default_terse",
                  "list should exit 0\n  observed: 1\n  expected: 0"},
                 {"native_list_one_verbose_full",
                  "list --verbose should exit 0\n  observed: 1\n  expected: 0"},
                 {"native_session_resume_empty",
                  "session-resume empty should exit 0\n  observed: 1\n  expected: 0"},
                 {"native_setup", "setup should exit 0\n  observed: 1\n  expected: 0"}},
     .cases = {"native_list_empty", "native_list_one_default_terse", "native_list_one_verbose_full",
               "native_setup", "native_cleanup_session_empty", "native_session_resume_empty",
               kDeferred, "native_session_resume_skip_worker", kSpool}},
    {.fault = "list_hint_reworded",
     .failing = {{"native_list_empty",
                  "list_empty stderr should contain the LIST-05 hint, got: No online listeners. "
                  "Pass --all to include the offline ones.\n"}},
     .cases = {"native_list_empty"}},
    {.fault = "ids_one_short", .failing = kIdsOneShort, .cases = Names(kIdsOneShort)},
    {.fault = "verbose_pending_miscounted",
     .failing = {{"native_list_one_verbose_full",
                  "verbose list should contain 'pending=0', got: ACTIVE:listvb pending=1 "
                  "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-"
                  "01-01T00:00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}},
     .cases = {"native_list_one_verbose_full"}},
    {.fault = "verbose_record_as_string",
     .failing =
         {{"native_list_one_verbose_full",
           "verbose list should contain info.json dump key '\"avik_id\"', got: "
           "ACTIVE:listvb pending=0 "
           "{\\\"avik_id\\\":\\\"listvb\\\",\\\"pid\\\":{number},\\\"mode\\\":\\\"listen\\\","
           "\\\"started\\\":\\\"2026-01-01T00:00:00Z\\\",\\\"session_id\\\":\\\"test-"
           "session\\\",\\\"state\\\":\\\"listener\\\"}\n"}},
     .cases = {"native_list_one_verbose_full"}},
    {.fault = "reply_no_messages", .failing = {}, .cases = {"native_reply"}},
    {.fault = "reply_no_messages_without_colon",
     .failing = {{"native_reply",
                  "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_MESSAGES target\n"}},
     .cases = {"native_reply"}},
    {.fault = "resolution_reworded",
     .failing = kResolutionErrorReworded,
     .cases = Names(kResolutionErrorReworded)},

    // Standard streams the suite must handle without hanging or failing.
    {.fault = "no_read_stdin", .failing = {}},
    {.fault = "stderr_flood", .failing = {}},

    // Poll and send.
    {"poll_marker_only",
     {{kDeferred,
       "poll must deliver REAL_MESSAGE on normal send; got: "
       "\"__REPLY_TO__:notifier\\n__REPLY_TO__:notifier\\n\""},
      {kPollDeliver, "poll should have received the message, got stdout: __REPLY_TO__:sender\n"}}},
    {"poll_on_stderr",
     {{kDeferred, "poll must deliver REAL_MESSAGE on normal send; got: \"\""},
      {kPollDeliver, "poll should have received the message, got stdout: "},
      {kSpool, "poll should have received the spooled message, got stdout: "}}},
    {"poll_exit_1", {{kDeferred, "poll should exit successfully; got: exit status: 1"}}},
    {"poll_bad_utf8_line",
     {{kDeferred, "poll must deliver REAL_MESSAGE on normal send; got: \"\""}}},
    {"poll_crlf",
     {{kDeferred,
       "on wake, poll should drain all messages incl. deferred; got: "
       "\"__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""}}},
    {"poll_ignores_once",
     {{kDeferred,
       "normal send did not wake poll within 2 s; captured stdout: "
       "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""},
      {kPollDeliver, "poll did not end within 10 s"},
      {kSpool, "poll did not end within 10 s"}}},
    {"deferred_wakes",
     {{kDeferred,
       "poll child exited early after deferred send (status: exit status: 0); stdout captured: "
       "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n\""}}},
    {"deferred_printed_at_once",
     {{kDeferred,
       "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "
       "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n\""}}},
    {"deferred_dropped",
     {{kDeferred,
       "on wake, poll should drain all messages incl. deferred; got: "
       "\"__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""}}},
    {"normal_send_no_wake",
     {{kDeferred, "normal send did not wake poll within 2 s; captured stdout: \"\""}}},
    {.fault = "poll_line_one_short",
     .failing =
         {{kDeferred,
           "poll must deliver REAL_MESSAGE on normal send; got: "
           "\"__REPLY_TO__:notifie\\nDEFERRED_NOTIC\\n__REPLY_TO__:notifie\\nREAL_MESSAG\\n\""},
          {kPollDeliver,
           "poll should have received the message, got stdout: __REPLY_TO__:sende\nhello via tc\n"},
          {kSpool,
           "poll should have received the spooled message, got stdout: "
           "__REPLY_TO__:sender\nspooled messag\n"}},
     .cases = {kPollDeliver, kSpool, kDeferred}},
    {.fault = "poll_drops_reply_to", .failing = {}, .cases = {kPollDeliver, kSpool}},
    {.fault = "deferred_body_one_short",
     .failing =
         {{kDeferred,
           "on wake, poll should drain all messages incl. deferred; got: "
           "\"__REPLY_TO__:notifier\\nDEFERRED_NOTIC\\n__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""}},
     .cases = {kDeferred}},
    {.fault = "slow_wake",
     .failing = {{kDeferred,
                  "normal send did not wake poll within 2 s; captured stdout: "
                  "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nREAL_"
                  "MESSAGE\\n\""}},
     .cases = {kDeferred}},
    // The holder of the poll's stdout is still there when the case gives up on it.
    {.fault = "poll_stdout_outlives_poll",
     .failing =
         {{kDeferred,
           "poll stdout did not end within 10 s after the poll exited; captured stdout: "
           "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nREAL_MESSAGE\\n\""
           "\nleaked 1 process: sleep 10.7 (pid {number})"}},
     .cases = {kDeferred}},

    // No tool at the path the suite was built with.
    {.fault = "", .failing = EveryCaseFailsToStart(), .suite = Suite::kMissingTool},

    // Another marker before the right id.
    {.fault = "markers_replaced",
     .failing =
         {{"native_deliver", "deliver stderr should contain 'SENT:recvr', got: QUEUED:recvr\n"},
          {"native_deliver_no_target",
           "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: UNKNOWN:nosuchid (no "
           "registered perch with this id)\n"},
          {kBackCompat, "deliver with both args should succeed, got: QUEUED:recvbc\n"},
          {"native_list_one_default_terse",
           "default list should contain 'ACTIVE:listone', got: OFFLINE:listone\n"},
          {"native_list_one_verbose_full",
           "verbose list should contain 'ACTIVE:listvb', got: OFFLINE:listvb pending=0 "
           "{\"avik_id\":\"listvb\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-"
           "01T00:00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"},
          {kPollDeliver, "deliver should confirm SENT:p2ptest, got: QUEUED:p2ptest\n"},
          {"native_setup", "setup stderr should contain 'READY:testid', got: PENDING:testid\n"},
          {"native_stop_all", "stop_all stderr should contain 'STOPPED:all', got: NO_PERCH:all\n"},
          {"native_stop_nonexistent",
           "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: NO_PERCH:nosuchid\n"}},
     .cases = {"native_list_one_default_terse", "native_list_one_verbose_full", "native_setup",
               "native_stop_nonexistent", "native_stop_all", "native_deliver", kBackCompat,
               "native_deliver_no_target", kPollDeliver}},
    {.fault = "reply_no_messages",
     .failing = {{"native_reply",
                  "reply stderr should contain REPLIED or NO_MESSAGES, got: nO_MESSAGES:target\n"}},
     .cases = {"native_reply"},
     .env = {{"AVIK_FAULT_DAMAGE_START", "NO_MESSAGES:"}},
     .name = "reply_no_messages_damaged_at_start"},

    // Two checks of one run failing together: the first in the case's order speaks.
    {.fault = "list_stdout_newline",
     .failing = {{"native_list_empty", "list empty should exit 0\n  observed: 1\n  expected: 0"}},
     .cases = {"native_list_empty"},
     .env = {{"AVIK_FAULT_EXIT", "1"}},
     .name = "list_fails_with_stdout"},
    {.fault = "list_hint_on_stdout",
     .failing = {{"native_list_empty", "list empty stdout should be empty"}},
     .cases = {"native_list_empty"}},
    {.fault = "ids_one_short",
     .failing = {{"native_deliver", "deliver should exit 0\n  observed: 2\n  expected: 0"},
                 {"native_deliver_no_target",
                  "deliver to nonexistent should exit 1\n  observed: 2\n  expected: 1"},
                 {kBackCompat,
                  "deliver with both args should exit 0\n  observed: 2\n  expected: 0"},
                 {"native_list_one_default_terse",
                  "list should exit 0\n  observed: 2\n  expected: 0"},
                 {"native_list_one_verbose_full",
                  "list --verbose should exit 0\n  observed: 2\n  expected: 0"},
                 {"native_setup", "setup should exit 0\n  observed: 2\n  expected: 0"},
                 {"native_stop_all", "stop --all should exit 0\n  observed: 2\n  expected: 0"}},
     .cases = {"native_list_one_default_terse", "native_list_one_verbose_full", "native_setup",
               "native_stop_all", "native_deliver", kBackCompat, "native_deliver_no_target"},
     .env = {{"AVIK_FAULT_EXIT", "2"}},
     .name = "ids_one_short_and_exit_2"},
    {.fault = "setup_fails",
     .failing = {{"native_setup", "setup should exit 0\n  observed: 1\n  expected: 0"}},
     .cases = {"native_setup"}},
    {.fault = "verbose_always_on",
     .failing =
         {{"native_list_one_default_terse",
           "default list must NOT contain 'pending=', got: ACTIVE:listone pending=0 "
           "{\"avik_id\":\"listone\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-"
           "01T00:00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}},
     .cases = {"native_list_one_default_terse"}},
    {.fault = "verbose_always_on",
     .failing =
         {{"native_list_one_default_terse",
           "default list should contain 'ACTIVE:listone', got: ACTIVE:listonE pending=0 "
           "{\"avik_id\":\"listone\",\"pid\":{number},\"mode\":\"listen\",\"started\":\"2026-01-"
           "01T00:00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\"}\n"}},
     .cases = {"native_list_one_default_terse"},
     .env = {{"AVIK_FAULT_DAMAGE_END", "ACTIVE:listone"}},
     .name = "verbose_always_on_and_id_damaged"},
    {.fault = "verbose_ignored",
     .failing = {{"native_list_one_verbose_full",
                  "verbose list should contain 'pending=0', got: ACTIVE:listvb\n"}},
     .cases = {"native_list_one_verbose_full"}},
    {.fault = "verbose_ignored",
     .failing = {{"native_list_one_verbose_full",
                  "verbose list should contain 'ACTIVE:listvb', got: ACTIVE:listvB\n"}},
     .cases = {"native_list_one_verbose_full"},
     .env = {{"AVIK_FAULT_DAMAGE_END", "ACTIVE:listvb"}},
     .name = "verbose_ignored_and_id_damaged"},
    {.fault = "resolution_as_usage",
     .failing = {{kPsyche,
                  "psyche-download without self_id should show resolution error, got: Usage: avik "
                  "live <command> [<self-id>]\n"},
                 {kSignoff,
                  "signoff true should attempt resolution and show error, got: Usage: avik live "
                  "<command> [<self-id>]\n"}},
     .cases = {kPsyche, kSignoff}},
    {.fault = "signoff_true_as_self_id",
     .failing = {{kSignoff,
                  "signoff true should attempt resolution and show error, got: NO_PERCH:true (no "
                  "registered perch with this id)\n"}},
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
                  "session-resume should include normal perch 'testbird', got: "}},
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
                  "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: "
                  "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n\""}},
     .cases = {kDeferred}},
    {.fault = "poll_last_line_unterminated",
     .failing = {},
     .cases = {kPollDeliver, kSpool, kDeferred}},
    {.fault = "wake_after_1600ms", .failing = {}, .cases = {kDeferred}},
    {.fault = "wake_after_2300ms",
     .failing = {{kDeferred,
                  "normal send did not wake poll within 2 s; captured stdout: "
                  "\"__REPLY_TO__:notifier\\nDEFERRED_NOTICE\\n__REPLY_TO__:notifier\\nREAL_"
                  "MESSAGE\\n\""}},
     .cases = {kDeferred}},
    {.fault = "poll_ends_8s_late", .failing = {}, .cases = {kPollDeliver, kSpool}},
    {.fault = "poll_ends_10700ms_late",
     .failing = {{kPollDeliver, "poll did not end within 10 s"},
                 {kSpool, "poll did not end within 10 s"}},
     .cases = {kPollDeliver, kSpool}},

    // What the cases mean: a worker is any perch not a listener, and the default
    // listing holds no record, in whatever layout.
    {.fault = "resume_skips_only_worker_state",
     .failing = {{"native_session_resume_skip_worker",
                  "session-resume should NOT include worker perch 'testbird-w1', got: "
                  "testbird\ntestbird-w1\n"}},
     .cases = {"native_session_resume_skip_worker"}},
    {.fault = "list_dumps_record_pretty",
     .failing = {{"native_list_one_default_terse",
                  "default list must NOT contain info.json dump signature '\"avik_id\"', got: "
                  "ACTIVE:listone\n{\n  \"state\": \"listener\",\n  \"session_id\": "
                  "\"test-session\",\n  \"started\": \"2026-01-01T00:00:00Z\",\n  \"mode\": "
                  "\"listen\",\n  \"pid\": {number},\n  \"avik_id\": \"listone\"\n}\n"}},
     .cases = {"native_list_one_default_terse"}},
};

}  // namespace

// Compares from left to right, cutting the matched part off both texts at each number hole. The
// views are passed by value, so trimming them leaves the caller's strings alone. Letter case,
// spaces and line ends all count, and there is no partial match: a message that merely contains
// the expected text is rejected. An expected text without holes is a plain comparison.
bool MessageMatches(std::string_view expected, std::string_view message) {
  // Each turn settles one hole: the fixed text before it, then the digits in its place. Every turn
  // that does not return removes a hole from expected, so the loop ends with the comparison of the
  // tails after the last one.
  for (;;) {
    // The search covers only what is left of expected, so hole counts from the current front of
    // both texts. Holes are looked for in expected alone: if a message itself held the text of a
    // hole, it would get no special meaning and would fail there for want of a digit.
    const size_t hole = expected.find(kAnyNumber);
    // With no hole left, the tails must be equal in full, which is what rejects extra or missing
    // text at the end. For "pid {number}" against "pid 12x", this step compares "" with "x" and
    // returns false; for "pid 12" both tails are empty, and the message matches.
    if (hole == std::string_view::npos) return expected == message;
    // substr shortens its length to what the view holds, so a message that ends before the hole
    // gives a shorter piece and compares unequal. Passing this check also proves that message has
    // at least hole characters, which remove_prefix below requires; cutting more than the view
    // holds is undefined behaviour.
    if (message.substr(0, hole) != expected.substr(0, hole)) return false;
    // With "pid {number}, pid {number}" against "pid 12, pid 3456", hole is 4 here and message
    // becomes "12, pid 3456", so that it starts where the number should be.
    message.remove_prefix(hole);
    // The hole goes together with the text before it; if it stayed, the next search would find the
    // same one again at the front. In the example expected becomes ", pid {number}", and the next
    // turn finds its hole at 6.
    expected.remove_prefix(hole + kAnyNumber.size());
    // The run is counted, not converted, so its length has no limit and leading zeros are
    // accepted. Only the characters 0 to 9 count, whatever the locale, which means that a sign
    // does not belong to a number: "-12" at a hole is rejected. The size is tested before the
    // character, so a message that ends in digits is not read past its end.
    size_t digits = 0;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
    // A hole stands for at least one digit. "pid {number}" therefore rejects "pid ", where nothing
    // is left to count, and "pid x12", where a letter comes before the digits.
    if (digits == 0) return false;
    // The whole run is taken and never given back. A digit written directly after a hole can thus
    // never match: "{number}5" against "125" leaves "" to compare with "5". Two holes side by side
    // fail too, because the first leaves no digit for the second, so expected texts need some
    // other character between them.
    message.remove_prefix(digits);
  }
}

// Returns every row of the matrix in the order in which the tests are registered: the run rows,
// kBaseRows, then a start row and an end row for each of the three token groups. It reads tables
// that are filled during static initialisation, so it must not be called from the initialiser of
// an object in another file, where the order is not fixed and the tables could still be empty.
// Each call builds a new list.
std::vector<Row> AllRows() {
  // The rows of how the cases run the tool go first: they are the likeliest to
  // tell an edit of a run apart, and each runs one or two cases only.
  std::vector<Row> rows = RunRows();
  // The base rows keep their order from the table. They are copied because kBaseRows is const and
  // has to stay intact for a further call.
  rows.insert(rows.end(), kBaseRows.begin(), kBaseRows.end());
  // In each call the tokens, the start table and the end table must belong to the same group, in
  // that order. The compiler cannot tell them apart, and a mix-up would set one variable while
  // expecting the messages of the other. The third token is a raw string so that the quotes around
  // avik_id are part of the token itself; they are the very characters that its two rows damage.
  for (std::vector<Row> more :
       {DamageRows("first", kFirstTokenTexts, kFirstTokensAtStart, kFirstTokensAtEnd),
        DamageRows("second", kSecondTokenTexts, kSecondTokensAtStart, kSecondTokensAtEnd),
        DamageRows("third", R"("avik_id")", kThirdTokensAtStart, kThirdTokensAtEnd)}) {
    // more is a vector of its own, so the iterators passed here stay valid even when rows has to
    // move to a larger buffer while it grows.
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

}  // namespace fault_matrix
