// session-resume and cleanup-session: the perches of a host session.
#include "args.h"
#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "output.h"

namespace avik {

// Lists or unregisters the perches of a host session. Both commands parse their arguments, check
// the session id, then walk the perches one by one, catching Error per perch so that one failure
// does not stop the walk; a flag remembers it and turns the final exit code into kExitRefused.
// They differ when no session is given: resuming then takes the perches of every session, while
// cleaning up does nothing.
int RunSessionResume(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   "Prints on stdout, one per line, the id of every registered perch in state\n"
                   "\"listener\" (never a \"working\" one), whether its process is alive or\n"
                   "not: the perches a resumed session should poll again. --session keeps\n"
                   "only that session's perches. Exit 0, also when there is no perch at all.\n"
                   "A perch that cannot be looked at (another user's, say) is named on\n"
                   "stderr as FAILED:<id> with the reason; the others are printed all the\n"
                   "same, and session-resume then exits 1.",
                   {},
                   {},
                   {{"--session", "only perches whose session_id is this"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::optional<std::string> session = parsed.args.Get("--session");
  // An absent --session means no filter, and $AVIK_SESSION_ID is not consulted. An empty value
  // still counts as given and goes through the check.
  if (session) RequireValidSessionId(*session, "--session");

  Registry registry = Registry::Open(ctx.env);
  std::string out;
  bool failed = false;
  for (const std::string& id : registry.Ids()) {
    // As list: a perch refused, or that cannot be looked at, is named and the
    // others go on; a record others may have written resumes nothing.
    try {
      // Must stay ahead of ReadRecord, so that the record of a refused perch is not used.
      registry.RequireTrustedPerch(id);
      if (!registry.IsRegistered(id)) continue;
    } catch (const Error& e) {
      PrintErr("FAILED:" + id + " (" + e.reason() + ")\n");
      failed = true;
      continue;
    }
    StoredRecord stored = registry.ReadRecord(id);
    // An unreadable record is reported through stored.error and leaves the failed flag alone,
    // unlike a caught Error.
    if (!stored.record) {
      PrintErr("UNREADABLE:" + id + " (" + stored.error + ")\n");
      continue;
    }
    if (stored.record->state != kStateListener) continue;
    // With --session s1, a listener of s1 is kept, a working perch of s1 was dropped by the line
    // above, and a listener of s2 is dropped here.
    if (session && stored.record->session_id != *session) continue;
    out += id + "\n";
  }
  // Also true when perches failed, so this note can follow FAILED lines and the exit code is still
  // kExitRefused.
  if (out.empty()) {
    PrintErr("No perch to resume.\n");
  } else if (!PrintOut(out)) {
    throw SystemError("cannot write to standard output", errno);
  }
  return failed ? kExitRefused : kExitOk;
}

int RunCleanupSession(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   "Unregisters every registered perch whose session_id is the session\n"
                   "(--session, else $AVIK_SESSION_ID), keeping their pending messages.\n"
                   "Prints STOPPED:<id> for each. Exit 0, also with nothing to do. A perch\n"
                   "that cannot be stopped is named as FAILED:<id> with the reason; the\n"
                   "others are stopped, and cleanup-session exits 1.",
                   {},
                   {},
                   {{"--session", "the session to clean up (default: $AVIK_SESSION_ID)"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::optional<std::string> session = parsed.args.Get("--session");
  // An empty --session falls back to the environment, unlike in RunSessionResume.
  if (!session || session->empty()) session = ctx.env.session_id;
  if (session) RequireValidSessionId(*session, "--session or AVIK_SESSION_ID");
  if (!session) {
    PrintErr(
        "No session given (pass --session <sid> or set AVIK_SESSION_ID); nothing to clean up.\n");
    return kExitOk;
  }
  Registry registry = Registry::Open(ctx.env);
  std::string out;
  bool failed = false;
  // The list is fetched once, before the first Unregister changes what is registered.
  for (const std::string& id : registry.RegisteredInSession(*session)) {
    // As stop --all: one perch that cannot be stopped leaves the others to stop.
    try {
      // A false return adds no line and is no failure.
      if (registry.Unregister(id)) out += "STOPPED:" + id + "\n";
    } catch (const Error& e) {
      out += "FAILED:" + id + " (" + e.reason() + ")\n";
      failed = true;
    }
  }
  if (out.empty()) {
    out = "Nothing to clean up for session " + QuoteForMessage(*session) + ".\n";
  } else if (!failed) {
    // Marks a complete cleanup only. With perches a and b of session s, success gives STOPPED:a,
    // STOPPED:b, CLEANED:s; if b fails, the output is STOPPED:a and FAILED:b with its reason, and
    // the exit code is kExitRefused.
    out += "CLEANED:" + *session + "\n";
  }
  PrintErr(out);
  return failed ? kExitRefused : kExitOk;
}

}  // namespace avik
