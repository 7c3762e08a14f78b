// poll: wait for messages and print them on standard output.
#include "args.h"
#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "perch_poll.h"

namespace avik {

int RunPoll(const CommandContext& ctx) {
  CommandSpec spec{
      std::string(ctx.name),
      std::string(ctx.summary),
      "Waits until a non-deferred message is pending (one already pending counts at\n"
      "once), then prints every pending message, deferred ones included, oldest\n"
      "first, on stdout: a line __REPLY_TO__:<sender>, then the body, ending in a line\n"
      "feed. A message is removed only after it was written. Without --once the poll\n"
      "keeps waiting. It ends by itself when the perch is stopped (STOPPED:<id>, exit\n"
      "0) or its directory disappears (GONE:<id>, exit 1), or when stdout is a pipe\n"
      "whose reader went away (exit 1); undelivered messages stay pending.\n"
      "An unregistered id without --setup gives NO_PERCH:<id>, exit 1.",
      {{"id", "the perch to poll"}},
      {{"--setup", "register the perch first, as `avik setup` does"},
       {"--once", "end with exit 0 after printing one batch"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::string id = *parsed.args.Get("id");
  RequireValidId(id, "perch id");
  if (parsed.args.Has("--setup")) {
    Registry registry = Registry::OpenOrCreate(ctx.env);
    RegisterPerch(registry, NewRecord(id, ctx.env));
    return PollPerch(registry, id, {parsed.args.Has("--once")});
  }
  return PollPerch(Registry::Open(ctx.env), id, {parsed.args.Has("--once")});
}

}  // namespace avik
