// The live group: commune, signoff, psyche-download.
//
// These are called by hosts that fill in arguments loosely, so they never fail on
// their arguments and never print usage text: each argument is interpreted here.
// An argument counts as the caller's id only when it names a registered perch;
// anything else is noted and ignored, and the caller is resolved as usual.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "avik_error.h"
#include "avik_paths.h"
#include "claims.h"
#include "commands.h"
#include "file_io.h"
#include "identity.h"
#include "json_text.h"
#include "live_ids.h"
#include "output.h"
#include "standard_streams.h"
#include "text_encoding.h"
#include "wall_clock.h"

namespace avik {
namespace {

using Json = nlohmann::ordered_json;

struct LiveArgs {
  std::optional<std::string> self;    // an argument that names a registered perch
  std::optional<bool> final_signoff;  // signoff's "true" / "false"
};

struct LiveCommand {
  std::string_view name;
  std::string_view synopsis;
  std::string_view help;
  bool takes_final_flag;
  int (*run)(const Registry&, const Environment&, const std::string& self, const LiveArgs&);
};

LiveArgs ReadLiveArgs(const LiveCommand& command, const std::vector<std::string>& args,
                      const Registry& registry) {
  LiveArgs live;
  for (const std::string& arg : args) {
    if (command.takes_final_flag && (arg == "true" || arg == "false")) {
      live.final_signoff = arg == "true";
    } else if (!live.self && IsValidId(arg) && registry.IsRegistered(arg)) {
      live.self = arg;
    } else {
      PrintErr("avik live " + std::string(command.name) + ": ignoring " + QuoteForMessage(arg) +
               " (not a registered perch id)\n");
    }
  }
  return live;
}

// Sends `message` to every registered perch but `self`; lines for stderr in *log.
size_t Broadcast(const Registry& registry, const std::string& self, const Message& message,
                 std::string* log, bool* failed) {
  size_t sent = 0;
  for (const std::string& id : registry.Ids()) {
    if (id == self || !registry.IsRegistered(id)) continue;
    try {
      SendTo(registry, id, message);
      *log += "SENT:" + id + "\n";
      ++sent;
    } catch (const Error& e) {
      *log += "FAILED:" + id + " (" + e.reason() + ")\n";
      *failed = true;
    }
  }
  return sent;
}

int Commune(const Registry& registry, const Environment&, const std::string& self,
            const LiveArgs&) {
  Message message;
  message.sender = self;
  message.body = ReadBody();
  message.sent_nanos = SendTime();
  std::string log;
  bool failed = false;
  size_t sent = Broadcast(registry, self, message, &log, &failed);
  log += "COMMUNED:" + std::to_string(sent) + (sent == 0 ? " (no other registered perch)\n" : "\n");
  PrintErr(log);
  return failed ? kExitRefused : kExitOk;
}

int Signoff(const Registry& registry, const Environment& env, const std::string& self,
            const LiveArgs& args) {
  bool final = args.final_signoff.value_or(false);
  // The others learn of it with their next wake rather than being woken for it.
  Message notice;
  notice.sender = self;
  notice.deferred = true;
  notice.body = self + (final ? " signed off for good.\n" : " signed off.\n");
  notice.sent_nanos = SendTime();
  std::string log;
  bool failed = false;
  Broadcast(registry, self, notice, &log, &failed);
  if (final) {
    registry.Unregister(self);
    std::string warning = ForgetLiveId(env, self);
    if (!warning.empty()) log += "avik live signoff: LIVE_AGENT_IDS.json not updated: " + warning + "\n";
    log += "STOPPED:" + self + "\n";
  }
  log += "SIGNED_OFF:" + self + (final ? " final\n" : "\n");
  PrintErr(log);
  return failed ? kExitRefused : kExitOk;
}

void Print(std::string_view text) {
  if (!PrintOut(text)) throw SystemError("cannot write to standard output", errno);
}

// One pending message as the item of "pending" that dump(2) would make, nested
// two levels deep. The body goes out in pieces as it is escaped, so a 16 MiB
// message is held once, as read.
void PrintPendingItem(const MessageView& m) {
  constexpr size_t kPieceBytes = 256 * 1024;
  JsonBodyWriter body(m.body);
  std::string piece =
      "    {\n      \"from\": " + JsonQuoted(m.sender) + ",\n      \"sent\": \"" +
      FormatUtc(m.sent_nanos) + "\",\n      \"sent_ns\": " + std::to_string(m.sent_nanos) +
      ",\n      \"kind\": \"" + (m.kind == MessageKind::kReply ? "reply" : "message") +
      "\",\n      \"deferred\": " + (m.deferred ? "true" : "false") + ",\n      \"" +
      std::string(body.key()) + "\": \"";
  while (!body.Append(piece, kPieceBytes)) {
    Print(piece);
    piece.clear();
  }
  Print(piece + "\"\n    }");
}

// The pending messages go out one at a time as they are read, so memory stays
// within a message however long the backlog. False when a message could not be
// read: it is named on stderr and left out.
bool PrintPending(int perch_fd) {
  constexpr size_t kMaxFileBytes = kMaxBodyBytes + 4096;
  std::string raw;
  bool first = true;
  bool all = true;
  for (const PendingEntry& entry : ListPending(perch_fd, /*include_held=*/true)) {
    std::string path = std::string(entry.dir()) + "/" + entry.name;
    if (!TryReadFileAt(perch_fd, path.c_str(), kMaxFileBytes, raw)) {
      int err = errno;
      // Taken by a poll meanwhile, or no message at all (a poll sets it aside):
      // nothing pending is missing from the list.
      if (err == ENOENT || !WhyNoFileToRead(perch_fd, path.c_str(), kMaxFileBytes).empty())
        continue;
      PrintErr("avik live psyche-download: cannot read " + path + ": " + std::strerror(err) +
               "; it is pending, and left out here\n");
      all = false;
      continue;
    }
    std::optional<MessageView> m = DecodeMessage(raw);
    if (!m) continue;
    Print(first ? "\n" : ",\n");
    first = false;
    PrintPendingItem(*m);
  }
  Print(first ? "]" : "\n  ]");
  return all;
}

int PsycheDownload(const Registry& registry, const Environment&, const std::string& self,
                   const LiveArgs&) {
  if (WasClosedAtStart(STDOUT_FILENO)) {
    throw Error(kExitRefused, "avik live psyche-download: standard output is closed");
  }
  Json head = Json::object();
  head["avik_id"] = self;
  head["registered"] = registry.IsRegistered(self);
  StoredRecord stored = registry.ReadRecord(self);
  Json record = ParseJson<Json>(stored.text);
  head["record"] = record.is_discarded() ? Json() : record;
  // The head's dump without its closing brace, then "pending" streamed after it.
  std::string text = head.dump(2, ' ', false, Json::error_handler_t::replace);
  text.resize(text.size() - 2);
  Print(text + ",\n  \"pending\": [");
  UniqueFd perch = registry.OpenPerch(self);
  if (perch.valid()) {
    // Messages a poll took and died before its reader had them are pending. This
    // waits for no lock: a poll frozen while holding it would hold it too.
    if (!TryReturnDeadClaims(perch.get())) {
      PrintErr(BusyNote("live psyche-download", registry.PerchPath(self)) + "\n");
    }
    bool all = PrintPending(perch.get());
    Print("\n}\n");
    return all ? kExitOk : kExitRefused;
  }
  Print("]\n}\n");
  return kExitOk;
}

const LiveCommand kLiveCommands[] = {
    {"commune", "avik live commune [<self-id>]",
     "Reads a text on stdin and delivers it to every other registered perch\n"
     "(SENT:<id> each, then COMMUNED:<n>).",
     false, Commune},
    {"signoff", "avik live signoff [<self-id>] [true|false]",
     "Signs you off: every other registered perch gets a deferred notice. With\n"
     "\"true\" (final) your perch is also unregistered and dropped from\n"
     "LIVE_AGENT_IDS.json. \"true\" and \"false\" are never taken as ids.",
     true, Signoff},
    {"psyche-download", "avik live psyche-download [<self-id>]",
     "Prints your record and your pending messages (deferred ones included) on\n"
     "stdout as JSON, without consuming them. A body that is not UTF-8 is given as\n"
     "body_base64. A message that cannot be read is named on stderr and left out\n"
     "(exit 1).",
     false, PsycheDownload},
};

const char kResolutionNote[] =
    "Your perch: an argument naming a registered perch; else the one registered\n"
    "perch of $AVIK_SESSION_ID; else last_used of ~/.claude/LIVE_AGENT_IDS.json when\n"
    "it is registered. An explicit id is added to that file's ids and made last_used.\n"
    "These commands never fail on their arguments: anything else is noted and ignored.\n";

std::string CommandHelp(const LiveCommand& command) {
  return std::string(command.synopsis) + "\n\n" + std::string(command.help) + "\n\n" +
         kResolutionNote;
}

std::string ListHelp() {
  std::string text = "avik live <command> [arguments]: commands for live sessions\n\n";
  for (const LiveCommand& command : kLiveCommands)
    text += "  " + std::string(command.synopsis) + "\n";
  return text + "\n" + kResolutionNote;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int RunLive(const CommandContext& ctx) {
  if (ctx.args.empty() || ctx.args[0] == "--help" || ctx.args[0] == "-h" || ctx.args[0] == "help") {
    if (!ctx.args.empty()) return PrintOut(ListHelp()), kExitOk;
    PrintErr("avik live: name a live command.\n\n" + ListHelp());
    return kExitUsage;
  }
  const LiveCommand* command = nullptr;
  for (const LiveCommand& each : kLiveCommands) {
    if (each.name == ctx.args[0]) command = &each;
  }
  if (command == nullptr) {
    throw Error(kExitUsage, "avik live: unknown live command " + QuoteForMessage(ctx.args[0]) +
                                " (known: commune, signoff, psyche-download)");
  }
  std::vector<std::string> args(ctx.args.begin() + 1, ctx.args.end());
  if (WantsHelp(args)) {
    PrintOut(CommandHelp(*command));
    return kExitOk;
  }
  Registry registry = Registry::Open(ctx.env);
  LiveArgs live = ReadLiveArgs(*command, args, registry);
  // A final signoff drops the id from the file right after; noting it first
  // would only say twice that the file cannot be updated.
  const bool forgets = command->run == Signoff && live.final_signoff.value_or(false);
  if (live.self && !forgets) {
    std::string warning = RememberLiveId(ctx.env, *live.self);
    if (!warning.empty()) PrintErr("avik live: LIVE_AGENT_IDS.json not updated: " + warning + "\n");
  }
  std::string hint = "avik live " + std::string(command->name) + " <your-id>";
  std::string self = ResolveSelf(registry, ctx.env, {live.self, true, hint});
  return command->run(registry, ctx.env, self, live);
}

}  // namespace avik
