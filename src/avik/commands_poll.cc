// poll: wait for messages and print them on standard output.
#include <unistd.h>

#include "args.h"
#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "output.h"
#include "perch_poll.h"

namespace avik {
namespace {

// Turns the command line of a poll into a PollOptions value and hands it, with a registry, to
// PollPerch, whose result becomes the exit code. Parsing comes first, so an outcome it already
// settles opens no registry; then error writes are bounded, the id is checked and the output
// format is picked. The registry is opened last, in one of two ways depending on --setup. No
// waiting or message printing is done here. The constant is in milliseconds and matches the 2 s
// the help text states for a stderr line.
constexpr int kErrorLineBoundMs = 2000;

}  // namespace

// Returns the exit code of the command. Nothing is caught here, so an Error thrown by a call below
// reaches the caller.
int RunPoll(const CommandContext& ctx) {
  // The names in the last two lists must stay the same as the strings given to Get and Has below.
  // The help text repeats limits held elsewhere: its 2 s for a stderr line is kErrorLineBoundMs,
  // and its 2 s for a half-written message is kFinishBound in drain.h, so a change to either needs
  // a change here.
  CommandSpec spec{
      std::string(ctx.name),
      std::string(ctx.summary),
      "Waits until a non-deferred message is pending (one already pending counts at\n"
      "once), then prints every pending message, deferred ones included, oldest\n"
      "first, on stdout: a line __REPLY_TO__:<sender>, then the body, ending in a line\n"
      "feed. A body line that starts with __REPLY_TO__: after any run of '>' and of\n"
      "what shows as nothing is printed with one more '>' in front (as mbox readers\n"
      "quote \"From \" lines), so no body can pass for another message, on a terminal\n"
      "either; take one '>' off such lines to get the body back. A line starts at the\n"
      "top of the body and after a line feed, CR, VT, FF, 0x1c-0x1e, 0x85, U+2028 or\n"
      "U+2029, where common readers end lines. What shows as nothing: escape\n"
      "sequences complete in the line (ESC [ with bytes 0x20-0x3f and a final\n"
      "0x40-0x7e; ESC ] P X ^ or _ up to BEL or ESC \\; ESC, bytes 0x20-0x2f and a\n"
      "final 0x30-0x7e), other control characters (C0 but TAB and those line ends,\n"
      "DEL, C1 but U+0085) and Unicode's default ignorable characters (U+200B,\n"
      "U+FEFF and the other zero-width and format characters), none holding a line\n"
      "end. On a terminal, control characters in bodies (but line feed and TAB) and\n"
      "bytes that are not UTF-8 are shown as \\xNN, as on stderr; a pipe or a file\n"
      "gets the bytes as they are.\n"
      "Text mode is for people: it cannot show whether a body ended in a line feed.\n"
      "Programs use --json, which is exact: each message is one line of JSON: id,\n"
      "sender, kind (message or reply), deferred, sent (UTC, RFC 3339 with\n"
      "milliseconds) and body, or body_base64 when the body is not UTF-8.\n\n"
      "Delivery is at least once. A message leaves the pending set only when its\n"
      "reader has it: on a pipe, once all its bytes have left the pipe; on a local\n"
      "(unix) socket, once all have left the socket while its reader is still\n"
      "connected; on a file, once flushed to disk; on a terminal or another device,\n"
      "once written. A TCP or other network socket cannot show what its reader has\n"
      "read, so a poll refuses one (exit 1; read it through a pipe), as it refuses a\n"
      "closed stdout. Every output is written without blocking. A message may come\n"
      "twice when the poll, its reader or the machine dies between printing it and\n"
      "taking it out of the pending set, or when the poll is stopped while its\n"
      "reader still has it unread; its id in --json stays the same, so duplicates\n"
      "can be dropped. A poll that dies leaves its messages pending for the next\n"
      "one (a waiting poll takes them within a moment). A message that cannot be\n"
      "taken out of the pending set for a lasting reason (no permission, a\n"
      "read-only disk) is an error (exit 1). One that cannot be taken for a while\n"
      "(no memory left, a failing disk), or cannot be read for any reason, is\n"
      "tried again after a pause, said once on stderr; a --once poll ends after a\n"
      "few tries (exit 1), and it stays pending. Only a file that is no message\n"
      "(not in the format, a link, a folder, larger than any message) is moved to\n"
      "corrupt/.\n\n"
      "Without --once the poll keeps waiting. It ends by itself when the perch is\n"
      "stopped (STOPPED:<id>, exit 0), registered again by a newer setup, reboot or\n"
      "poll --setup (SUPERSEDED:<id>, exit 1; polls of one registration share its\n"
      "messages, each printed by one of them), or its directory or inbox/ is\n"
      "removed (GONE:<id>, exit 1), or when stdout is a pipe or socket whose reader\n"
      "went away (exit 1). Even a poll whose reader reads nothing ends on these,\n"
      "and so does one that waits for a perch another process keeps locked. A poll\n"
      "ended while a message is half written lets its reader have the rest of that\n"
      "message first, for up to 2 s while the reader keeps reading; past that, or\n"
      "when the output fails, a last line without a line feed is incomplete and its\n"
      "message is still pending. A line for stderr that it does not take within\n"
      "2 s is dropped, so a stderr nobody reads cannot hold the poll either.\n"
      "Unread messages stay pending. While a poll waits, `list` shows its perch as\n"
      "active.\n"
      "An unregistered id without --setup gives NO_PERCH:<id>, exit 1.",
      {{"id", "the perch to poll"}},
      {{"--setup", "register the perch first, as `avik setup` does"},
       {"--once", "end with exit 0 after printing one batch"},
       {"--json", "print each message as one line of JSON"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  // A set exit_code means that parsing has settled the command; parsed.args is used only past this
  // point.
  if (parsed.exit_code) return *parsed.exit_code;
  // Whatever ends a poll must end it, even when its stderr shares a full pipe
  // with a stdout that nobody reads.
  BoundErrorWrites(kErrorLineBoundMs);
  // The dereference relies on ParseArgs having set exit_code when the positional is missing, so
  // "id" has to remain a required argument in the spec.
  std::string id = *parsed.args.Get("id");
  // Comes before a registry is opened, so --setup creates nothing for an id that is refused.
  RequireValidId(id, "perch id");
  PollOptions options;
  // The order of the format tests matters: --json wins even on a terminal. So `poll p --json`
  // typed at a terminal gives kJson, `poll p` there gives kTerminal, and `poll p | cat` gives
  // kText. A closed stdout also ends in kText, as isatty returns 0 for it; it is not refused at
  // this point.
  options.once = parsed.args.Has("--once");
  // A terminal obeys the control bytes a sender puts in a body; a program
  // reading a pipe or file gets them exact.
  options.format = parsed.args.Has("--json")    ? PollFormat::kJson
                   : ::isatty(STDOUT_FILENO) == 1 ? PollFormat::kTerminal
                                                  : PollFormat::kText;
  // Only this branch may create the registry, since a first setup can come before one exists.
  if (parsed.args.Has("--setup")) {
    // The record is only prepared here and travels in the options; PollPerch gets it together with
    // the id it was made for.
    options.setup = NewRecord(id, ctx.env);
    return PollPerch(Registry::OpenOrCreate(ctx.env), id, options);
  }
  // Without --setup, options.setup keeps its default, which is how PollPerch can tell that no
  // registration was asked for.
  return PollPerch(Registry::Open(ctx.env), id, options);
}

}  // namespace avik
