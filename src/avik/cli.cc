/*
 * Turns a command line into one handler call and an exit code. Main sets up the process, then
 * Dispatch matches the first argument against a constant table, and the matching handler gets the
 * remaining arguments with a fresh reading of the environment. The handler's return value travels
 * back unchanged through Dispatch to Main. Failures come back as exceptions instead, which Main
 * turns into one line on standard error and an exit code. The same table supplies the command list
 * in the general help.
 */
#include "cli.h"

#include <signal.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "environment.h"
#include "output.h"
#include "standard_streams.h"

namespace avik {
namespace {

// One row of the command table. The handler's int is the exit code that Main returns.
struct CommandEntry {
  std::string_view name;
  std::string_view summary;
  int (*handler)(const CommandContext&);
};

// Lookup is an exact match from the top, so a duplicate name would hide the later row; the order
// here is also the order in the help. deliver and send share a handler, and the name in its
// context tells it which one was typed.
constexpr CommandEntry kCommands[] = {
    {"setup", "register a perch: setup <id>", RunSetup},
    {"stop", "unregister a perch, keeping its messages: stop <id> | stop --all", RunStop},
    {"list", "show perches: list [--all] [--verbose]", RunList},
    {"deliver", "send a message (body on stdin): deliver <target> [<sender>] [--deferred]",
     RunDeliver},
    {"send", "send a message (body on stdin): send <target> [<sender>] [--deferred]", RunDeliver},
    {"reply", "reply to a perch that wrote to you (body on stdin): reply <target> [<own-id>]",
     RunReply},
    {"poll", "wait for messages and print them: poll <id> [--setup] [--once] [--json]", RunPoll},
    {"session-resume", "list the perches to resume: session-resume [--session <sid>]",
     RunSessionResume},
    {"cleanup-session", "unregister a session's perches: cleanup-session [--session <sid>]",
     RunCleanupSession},
    {"reboot", "re-register your perch with a fresh record: reboot [<id>]", RunReboot},
    {"live", "live-session commands: live commune | signoff | psyche-download", RunLive},
};

constexpr std::string_view kVersion = "avik 1.0.0\n";

std::string GeneralHelp() {
  std::string text =
      "avik: mailboxes (\"perches\") for coding-assistant sessions.\n\n"
      "avik <command> [arguments]; avik <command> --help for one command.\n\nCommands:\n";
  for (const CommandEntry& command : kCommands) {
    // Pads each name to 17 columns: "cleanup-session" has 15 characters and gets 2 spaces, "stop"
    // gets 13. The subtraction is unsigned, so a name over 17 characters would wrap to a huge
    // count and make the string constructor throw.
    std::string name(command.name);
    text += "  " + name + std::string(17 - name.size(), ' ') + std::string(command.summary) + "\n";
  }
  text +=
      "\nStatus tokens (READY:, SENT:, NO_PERCH:, ...) and diagnostics go to stderr,\n"
      "where any byte that is not printable ASCII is shown as \\xNN;\n"
      "stdout carries only message content (poll, live psyche-download) and\n"
      "session-resume's list.\n\n"
      "Exit codes:\n"
      "  0  success\n"
      "  1  refused or failed: NO_PERCH, NO_MESSAGES, caller not resolvable, empty or\n"
      "     oversized body (limit 16 MiB), I/O failure\n"
      "  2  usage error: unknown command, missing argument, malformed id\n\n"
      "Ids match [A-Za-z0-9][A-Za-z0-9._-]{0,63}.\n"
      "Your own perch, when a command needs it and you give none: the one registered\n"
      "perch whose session_id is $AVIK_SESSION_ID (live commands also try last_used of\n"
      "~/.claude/LIVE_AGENT_IDS.json).\n\n"
      "Files: $QVT_HOME (default $HOME/.qvt)/avikery/<id>/ holds inbox/, ready (present\n"
      "while registered; it holds the registration's token), info.json (the record)\n"
      "and the tool's own tmp/, held/, senders/, claimed/ (messages a poll is\n"
      "printing), polling (locked by waiting polls), done/ (printed messages, deleted\n"
      "a few at a time by the commands that follow) and corrupt/ (files that are not\n"
      "messages, moved there once and kept for a human). Every folder from / down to\n"
      "$QVT_HOME, and down to ~/.claude for the live ids, must be yours or root's\n"
      "and writable by nobody else (a sticky one, as /tmp, aside); a symbolic link\n"
      "on the way counts only in such a folder. avikery/ (never a symbolic link)\n"
      "and each perch must be yours or root's alone. avik refuses anything else,\n"
      "saying which folder and why.\n"
      "A perch is active while the process named by info.json's pid (and pid_start,\n"
      "when given) lives, or while a poll of it waits. A record made in another pid\n"
      "namespace (pid_ns), or with pid 0 (avik started as the first process of its\n"
      "namespace), names no process here: such a perch is active only while a poll\n"
      "of it waits.\n";
  return text;
}

// `avik help <command>`: the same text as `avik <command> --help`.
int CommandHelp(std::string_view name) {
  for (const CommandEntry& command : kCommands) {
    if (command.name != name) continue;
    // The handler sees --help as its sole argument, so the help text comes from the command's own
    // parser and needs no second copy here.
    std::vector<std::string> args = {"--help"};
    Environment env = Environment::FromProcess();
    return command.handler({command.name, command.summary, args, env});
  }
  throw UsageError("", "unknown command " + QuoteForMessage(name));
}

int Dispatch(int argc, char** argv) {
  // Without a command the help is an error reply: it goes to stderr with exit code 2, while a
  // requested help goes to stdout with 0.
  if (argc < 2) {
    PrintErr(GeneralHelp());
    return kExitUsage;
  }
  std::string_view first = argv[1];
  // Must precede the next test, which also matches "help" and would print the general text for
  // "avik help poll". Words after the command name are ignored.
  if (first == "help" && argc > 2) return CommandHelp(argv[2]);
  if (first == "--help" || first == "-h" || first == "help") {
    PrintOut(GeneralHelp());
    return kExitOk;
  }
  if (first == "--version") {
    PrintOut(kVersion);
    return kExitOk;
  }
  for (const CommandEntry& command : kCommands) {
    if (command.name != first) continue;
    // argc is at least 2 here, so the range is valid, and empty for a bare command. "avik stop
    // --all" has argc 3 and yields {"--all"}.
    std::vector<std::string> args(argv + 2, argv + argc);
    Environment env = Environment::FromProcess();
    return command.handler({command.name, command.summary, args, env});
  }
  throw UsageError("", "unknown command " + QuoteForMessage(first));
}

}  // namespace

int Main(int argc, char** argv) {
  // A reader that goes away must surface as EPIPE where output is written, so a
  // poll can leave unprinted messages pending instead of dying mid-batch.
  ::signal(SIGPIPE, SIG_IGN);
  ReserveStandardStreams();
  try {
    return Dispatch(argc, argv);
  } catch (const Error& e) {
    // Error derives from std::runtime_error, so this clause has to stay ahead of the general one,
    // or a usage error would end with 1 instead of 2.
    PrintErr(std::string(e.what()) + "\n");
    return e.exit_code();
  } catch (const std::exception& e) {
    PrintErr(std::string("avik: internal error: ") + e.what() + "\n");
    return kExitRefused;
  }
}

}  // namespace avik
