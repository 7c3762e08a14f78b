// setup, stop, reboot: registering and unregistering perches.
#include "args.h"
#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "file_io.h"
#include "identity.h"
#include "output.h"

namespace avik {
namespace {

// The help text of stop states this number too, so the two have to change together.
constexpr size_t kPurgePerStop = 256;

// Printed messages are of no more use once a perch is stopped.
void Tidy(const Registry& registry, const std::string& id) {
  UniqueFd perch = registry.OpenPerch(id);
  // A perch that does not open has nothing to tidy, which lets stop succeed for an id that was
  // never set up.
  if (perch.valid()) PurgeDone(perch.get(), kPurgePerStop);
}

}  // namespace

int RunSetup(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   "Creates <root>/avikery/<id>/ with inbox/, the ready marker and info.json\n"
                   "(pid: the calling session, i.e. avik's parent process). Messages pending\n"
                   "from an earlier registration are kept. Prints READY:<id> on stderr.",
                   {{"id", "perch id, [A-Za-z0-9][A-Za-z0-9._-]{0,63}"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::string id = *parsed.args.Get("id");
  RequireValidId(id, "perch id");
  // Setup opens the registry with OpenOrCreate, where stop and reboot use Open. The token
  // RegisterPerch returns is not needed here. READY is printed only after registration has gone
  // through.
  RegisterPerch(Registry::OpenOrCreate(ctx.env), NewRecord(id, ctx.env));
  PrintErr("READY:" + id + "\n");
  return kExitOk;
}

int RunStop(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   "Removes the ready marker; pending messages stay in the perch for its next\n"
                   "registration, and a running poll of the perch ends. Printed messages left\n"
                   "in done/ are deleted (up to 256 per perch and stop); files in corrupt/\n"
                   "are kept for a human to look at. Prints STOPPED:<id> (or STOPPED:all) on\n"
                   "stderr and exits 0, also when nothing was registered. With --all, a perch\n"
                   "that cannot be stopped (another user's, say) is named as FAILED:<id> with\n"
                   "the reason; the others are stopped, and stop exits 1 without STOPPED:all.",
                   {{"id", "perch id to stop", false}},
                   {{"--all", "stop every registered perch"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::optional<std::string> id = parsed.args.Get("id");
  bool all = parsed.args.Has("--all");
  // Equal values mean a usage error: true and true is an id together with --all, false and false
  // is neither. Past this check exactly one of them is given.
  if (all == id.has_value()) {
    throw UsageError("stop", "name one perch id or pass --all");
  }
  if (id) RequireValidId(*id, "perch id");
  Registry registry = Registry::Open(ctx.env);
  if (id) {
    // The result is ignored on purpose: an id that was not registered is still answered with
    // STOPPED and exit 0. With --all the result decides whether the perch gets a line.
    registry.Unregister(*id);
    Tidy(registry, *id);
    PrintErr("STOPPED:" + *id + "\n");
    return kExitOk;
  }
  std::string out;
  bool failed = false;
  for (const std::string& each : registry.Ids()) {
    // One perch that cannot be stopped does not keep the others running, and
    // is never reported as stopped.
    try {
      if (registry.Unregister(each)) out += "STOPPED:" + each + "\n";
      // Runs whatever Unregister returned, so perches stopped earlier lose more of their printed
      // messages with each stop --all.
      Tidy(registry, each);
    } catch (const Error& e) {
      out += "FAILED:" + each + " (" + e.reason() + ")\n";
      failed = true;
    }
  }
  // With a stopped and b failing, the output is STOPPED:a and FAILED:b, and the exit code is
  // kExitRefused. With no perches at all it is STOPPED:all alone and exit 0.
  PrintErr(failed ? out : out + "STOPPED:all\n");
  return failed ? kExitRefused : kExitOk;
}

int RunReboot(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   "Re-registers your perch with a fresh record (pid of the calling session,\n"
                   "start time now, session from AVIK_SESSION_ID when set, else the old one;\n"
                   "state kept), keeping its pending messages. Without an id, your perch is\n"
                   "the one registered perch of $AVIK_SESSION_ID. An id that was never\n"
                   "registered is NO_PERCH:<id>, exit 1: `setup` makes a perch.",
                   {{"id", "your perch id", false}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::optional<std::string> given = parsed.args.Get("id");
  if (given) RequireValidId(*given, "perch id");
  Registry registry = Registry::Open(ctx.env);
  std::string id = ResolveSelf(registry, ctx.env, {given, false, "avik reboot <your-id>"});
  PerchRecord record = NewRecord(id, ctx.env);
  // A stopped perch keeps its record and comes back; a typo must not make a new one.
  UniqueFd perch = registry.OpenPerch(id);
  // A registered perch passes even without info.json, and a stopped one passes only if it still
  // has that file. A directory with neither the registration nor the file is refused.
  if (!perch.valid() || (!registry.IsRegistered(id) && !ExistsAt(perch.get(), "info.json"))) {
    throw Error(kExitRefused, "NO_PERCH:" + id +
                                  " (no perch with this id was ever registered; nothing rebooted)");
  }
  // The old record has to be read before RegisterPerch stores the new one under the same id, or
  // the state and session to carry over would be lost.
  StoredRecord old = registry.ReadRecord(id);
  // A missing or corrupt old record does not stop the reboot; the fresh record is then registered
  // as NewRecord made it.
  if (old.record) {
    record.state = old.record->state;
    // The session of the environment wins. Only when none is set does the old one carry over, so a
    // reboot outside a session does not cut the perch off from its own.
    if (!ctx.env.session_id) record.session_id = old.record->session_id;
  }
  RegisterPerch(registry, record);
  // Reboot prints the READY line of setup first, then its own.
  PrintErr("READY:" + id + "\nREBOOTED:" + id + "\n");
  return kExitOk;
}

}  // namespace avik
