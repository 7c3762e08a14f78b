// deliver / send and reply: putting messages into other perches.
#include "args.h"
#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "identity.h"
#include "output.h"
#include "wall_clock.h"

namespace avik {
namespace {

const char kSendDetails[] =
    "Reads the body from standard input (any bytes, 1 byte to 16 MiB) and stores it\n"
    "in <target>'s perch. Without <sender>, you are the one registered perch of\n"
    "$AVIK_SESSION_ID. Prints SENT:<target> on stderr once the message is durably in\n"
    "place; NO_PERCH:<target> (exit 1) when <target> is not registered. With\n"
    "--deferred the message waits without waking a running poll; the next normal\n"
    "message wakes it and both are printed.";

const char kReplyDetails[] =
    "Reads the body from standard input and delivers it to <target> as a reply, if\n"
    "your perch has received a message from <target> (pending or already polled):\n"
    "REPLIED:<target>. Otherwise NO_MESSAGES:<target>, exit 1, nothing sent.\n"
    "Without <your-id>, you are the one registered perch of $AVIK_SESSION_ID.";

}  // namespace

int RunDeliver(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   kSendDetails,
                   {{"target", "the receiving perch's id"},
                    {"sender", "your own id (default: resolved from AVIK_SESSION_ID)", false}},
                   {{"--deferred", "store without waking a waiting poll"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  // A set exit code means parsing has already settled the outcome, so the command ends before it
  // touches the registry or standard input.
  if (parsed.exit_code) return *parsed.exit_code;
  std::string target = *parsed.args.Get("target");
  std::optional<std::string> sender = parsed.args.Get("sender");
  // Both ids are checked before the registry is opened, so a malformed one ends the command with
  // nothing read or stored.
  RequireValidId(target, "target id");
  if (sender) RequireValidId(*sender, "sender id");

  Registry registry = Registry::Open(ctx.env);
  // Who is sending is settled before the target is looked at, so a caller who
  // forgot their id learns that first.
  std::string hint = "avik send " + target + " <your-id>";
  // Under another name the hint offers both spellings. For `deliver` and target bob it becomes:
  // avik send bob <your-id>` or `avik deliver bob <your-id>. The inner backticks close one quoted
  // command and open the next, so the hint has to be shown between backticks.
  if (ctx.name != "send")
    hint += "` or `avik " + std::string(ctx.name) + " " + target + " <your-id>";
  Message message;
  message.sender = ResolveSelf(registry, ctx.env, {sender, false, hint});
  // Checked before the body is read, so an unknown target is refused without waiting for standard
  // input. SendTo checks again, because the target can be stopped while the body is still
  // arriving.
  if (!registry.IsRegistered(target)) throw NoPerch(target);
  message.deferred = parsed.args.Has("--deferred");
  message.body = ReadBody();
  // Taken after ReadBody, which may block for long, so the stamp tells when the message was sent
  // and not when the command began.
  message.sent_nanos = SendTime();
  SendTo(registry, target, message);
  // Reached only when SendTo has returned; a refusal there throws, and SENT is not printed.
  PrintErr("SENT:" + target + "\n");
  return kExitOk;
}

int RunReply(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   kReplyDetails,
                   {{"target", "the perch you reply to"},
                    {"your-id", "your own id (default: resolved from AVIK_SESSION_ID)", false}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  std::string target = *parsed.args.Get("target");
  std::optional<std::string> own = parsed.args.Get("your-id");
  RequireValidId(target, "target id");
  if (own) RequireValidId(*own, "perch id");

  Registry registry = Registry::Open(ctx.env);
  Message message;
  message.sender =
      ResolveSelf(registry, ctx.env, {own, false, "avik reply " + target + " <your-id>"});
  UniqueFd own_perch = registry.OpenPerch(message.sender);
  // The evidence for a reply lies in the sender's own perch, not the target's. A sender whose
  // perch does not open counts as having heard from nobody; the validity test comes first so that
  // HasHeardFrom gets an open descriptor.
  if (!own_perch.valid() || !HasHeardFrom(own_perch.get(), target)) {
    throw Error(kExitRefused, "NO_MESSAGES:" + target + " (" + message.sender +
                                  " has received no message from it; nothing sent)");
  }
  // Having heard from the target does not prove it is still there, since it may have stopped
  // since. When both refusals apply, NO_MESSAGES is the one given.
  if (!registry.IsRegistered(target)) throw NoPerch(target);
  // Only the kind sets this apart from a delivered message; deferred stays at its default, as
  // reply has no such option.
  message.kind = MessageKind::kReply;
  message.body = ReadBody();
  message.sent_nanos = SendTime();
  SendTo(registry, target, message);
  PrintErr("REPLIED:" + target + "\n");
  return kExitOk;
}

}  // namespace avik
