// Faults of the commands that run once and end: each runs the real command, then
// bends its streams or its exit status the way a plausible bug would.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "faults.h"
#include "real_tool.h"

namespace avik_fault {
namespace {

namespace fs = std::filesystem;
using testkit::ExitStatus;
using testkit::RunResult;

constexpr char kResolutionErrorText[] = "Could not determine your perch";
constexpr std::string_view kResolutionError = kResolutionErrorText;

// Texts that the near-miss faults put in place of the real ones.
constexpr char kResolutionErrorReworded[] = "Could not determine your id";
constexpr char kOfflineHint[] = "include offline.";
constexpr char kOfflineHintReworded[] = "include the offline ones.";
constexpr char kPendingZero[] = "pending=0";
constexpr char kPendingOne[] = "pending=1";
// The record encoded twice, as a JSON string: every quote comes out escaped.
constexpr char kQuote[] = "\"";
constexpr char kEscapedQuote[] = "\\\"";
// As if the perch had no message to reply to; and that without its colon.
constexpr char kReplied[] = "REPLIED:";
constexpr char kNoMessages[] = "NO_MESSAGES:";
constexpr char kNoMessagesWithoutColon[] = "NO_MESSAGES ";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Appends `suffix` to every line that holds `token`, before its line feed.
std::string SuffixLines(std::string_view text, std::string_view token, std::string_view suffix) {
  std::string result;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    result += line;
    if (line.find(token) != std::string_view::npos) result += suffix;
    if (end == std::string_view::npos) break;
    result += '\n';
    text.remove_prefix(end + 1);
  }
  return result;
}

// The real command, with every `kFrom` in its stderr replaced by `kTo`.
template <const char* kFrom, const char* kTo>
RunResult StderrReplaced(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err = ReplaceAll(std::move(r.err), kFrom, kTo);
  return r;
}

std::vector<std::string> PerchIds() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(PerchRoot(), ec)) {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Is(const Invocation& inv, std::string_view command) {
  return inv.Command() == command;
}

// --- setup and stop

// Everything on stdout, as a tool that wrote its tokens to the wrong stream.
RunResult StderrOnStdout(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.out += r.err;
  r.err.clear();
  return r;
}

RunResult SetupLosesReady(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  std::error_code ignored;
  fs::remove(PerchRoot() / inv.Positional(0) / "ready", ignored);
  return r;
}

// Fails outright: nothing set up, an error instead of the token.
RunResult SetupFails(const Invocation& inv) {
  return {ExitStatus::Exited(1), "",
          "avik: cannot set up perch " + inv.Positional(0) + ": Permission denied\n"};
}

RunResult StopExit3(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.status = ExitStatus::Exited(3);
  return r;
}

// --- list

RunResult ListStdoutNewline(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.out += '\n';
  return r;
}

RunResult ListShowsPending(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err = SuffixLines(r.err, "ACTIVE:", " pending=0");
  return r;
}

RunResult ListDumpsRecord(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  for (const std::string& id : PerchIds()) r.err += ReadFile(PerchRoot() / id / "info.json") + "\n";
  return r;
}

RunResult VerboseWithoutPending(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err = ReplaceAll(std::move(r.err), "pending=", "waiting=");
  return r;
}

// --- deliver and reply

RunResult DeliverExit2(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  if (r.status.code() == 0) r.status = ExitStatus::Exited(2);
  return r;
}

RunResult KilledBySignal(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.status = ExitStatus::Signaled(SIGKILL);
  return r;
}

RunResult NoSendHint(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err = ReplaceAll(std::move(r.err), "avik send", "");
  return r;
}

RunResult ReplyWithoutColon(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err = ReplaceAll(ReplaceAll(std::move(r.err), "REPLIED:", "REPLIED "),
                     "NO_MESSAGES:", "NO_MESSAGES ");
  return r;
}

// --- session-resume

RunResult ResumeNamesWorker(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  std::istringstream named(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(named, line);) lines.push_back(line);
  for (const std::string& id : PerchIds()) {
    if (std::find(lines.begin(), lines.end(), id) == lines.end()) r.out += id + "\n";
  }
  return r;
}

// Names only the perches whose process is alive, where every listener counts.
RunResult ResumeOnlyAlive(const Invocation& inv) {
  static const std::regex kPid(R"("pid":(\d+))");
  RunResult r = RunReal(inv.args);
  std::istringstream named(r.out);
  r.out.clear();
  for (std::string id; std::getline(named, id);) {
    std::smatch pid;
    const std::string record = ReadFile(PerchRoot() / id / "info.json");
    if (std::regex_search(record, pid, kPid) && ::kill(std::stoi(pid[1]), 0) == 0) {
      r.out += id + "\n";
    }
  }
  return r;
}

RunResult ResumeOnStderr(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err = r.out + r.err;
  r.out.clear();
  return r;
}

// --- live and identity resolution

RunResult UsageLower(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err += "usage: avik live <command> [<self-id>]\n";
  return r;
}

RunResult UsageUpper(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  r.err += "Usage: avik live <command> [<self-id>]\n";
  return r;
}

RunResult ResolutionOnStdout(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  if (r.err.find(kResolutionError) != std::string::npos) {
    r.out += r.err;
    r.err.clear();
  }
  return r;
}

// --- every command

// Cuts the last character of every id after a marker ("READY:testid" becomes
// "READY:testi"), and of every line session-resume names.
RunResult IdsOneShort(const Invocation& inv) {
  static const std::regex kMarkedId(R"(\b([A-Z][A-Z_]*:[^\s:]*)[^\s:])");
  RunResult r = RunReal(inv.args);
  r.err = std::regex_replace(r.err, kMarkedId, "$1");
  r.out = std::regex_replace(r.out, kMarkedId, "$1");
  if (Is(inv, "session-resume")) r.out = std::regex_replace(r.out, std::regex(".\n"), "\n");
  return r;
}

RunResult SuccessExits1(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  if (r.status.code() == 0) r.status = ExitStatus::Exited(1);
  return r;
}

RunResult Exit1Becomes2(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  if (r.status.code() == 1) r.status = ExitStatus::Exited(2);
  return r;
}

// --- standard streams

RunResult NoReadStdin(const Invocation& inv) {
  // Drops the suite's pipe unread; /dev/null keeps descriptor 0 from being reused.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return RunRealWithInput(inv.args, Is(inv, "session-resume") ? "" : "substitute body\n");
}

// Looks at the body before anything else, and refuses an empty one: with a usage
// text for live, with an error of its own for the others. Sound, since the order
// of those checks is the tool's own; the suite must keep giving a body.
RunResult EmptyBodyRefusedFirst(const Invocation& inv) {
  std::string body = ReadStdin();
  if (!body.empty()) return RunRealWithInput(inv.args, std::move(body));
  if (Is(inv, "live")) {
    return {ExitStatus::Exited(2), "", "Usage: avik live commune [<self-id>] < message\n"};
  }
  return {ExitStatus::Exited(1), "", "avik: empty message body on standard input; nothing sent\n"};
}

RunResult StderrFlood(const Invocation& inv) {
  const std::string line = std::string(1023, '~') + '\n';
  std::string flood;
  flood.reserve(1024 * line.size());
  for (int i = 0; i < 1024; ++i) flood += line;
  Emit(STDERR_FILENO, flood);
  return RunReal(inv.args);
}

constexpr Fault kFaults[] = {
    {"setup_token_on_stdout", [](const Invocation& i) { return Is(i, "setup"); },
     StderrOnStdout},
    {"list_hint_on_stdout", [](const Invocation& i) { return Is(i, "list"); }, StderrOnStdout},
    {"setup_loses_ready", [](const Invocation& i) { return Is(i, "setup"); }, SetupLosesReady},
    {"setup_fails", [](const Invocation& i) { return Is(i, "setup"); }, SetupFails},
    {"stop_exit_3", [](const Invocation& i) { return Is(i, "stop"); }, StopExit3},
    {"list_stdout_newline", [](const Invocation& i) { return Is(i, "list"); }, ListStdoutNewline},
    {"list_shows_pending", [](const Invocation& i) { return Is(i, "list") && !i.Has("--verbose"); },
     ListShowsPending},
    {"list_dumps_record", [](const Invocation& i) { return Is(i, "list") && !i.Has("--verbose"); },
     ListDumpsRecord},
    {"list_hint_reworded", [](const Invocation& i) { return Is(i, "list"); },
     StderrReplaced<kOfflineHint, kOfflineHintReworded>},
    {"verbose_pending_miscounted",
     [](const Invocation& i) { return Is(i, "list") && i.Has("--verbose"); },
     StderrReplaced<kPendingZero, kPendingOne>},
    {"verbose_record_as_string",
     [](const Invocation& i) { return Is(i, "list") && i.Has("--verbose"); },
     StderrReplaced<kQuote, kEscapedQuote>},
    {"verbose_without_pending",
     [](const Invocation& i) { return Is(i, "list") && i.Has("--verbose"); },
     VerboseWithoutPending},
    {"deliver_exit_2", [](const Invocation& i) { return Is(i, "deliver"); }, DeliverExit2},
    {"killed_by_signal", [](const Invocation& i) { return Is(i, "deliver"); }, KilledBySignal},
    {"no_send_hint", [](const Invocation& i) { return Is(i, "deliver"); }, NoSendHint},
    {"reply_no_messages", [](const Invocation& i) { return Is(i, "reply"); },
     StderrReplaced<kReplied, kNoMessages>},
    {"reply_no_messages_without_colon", [](const Invocation& i) { return Is(i, "reply"); },
     StderrReplaced<kReplied, kNoMessagesWithoutColon>},
    {"reply_none_without_colon", [](const Invocation& i) { return Is(i, "reply"); },
     StderrReplaced<kNoMessages, kNoMessagesWithoutColon>},
    {"reply_without_colon", [](const Invocation& i) { return Is(i, "reply"); }, ReplyWithoutColon},
    {"resume_names_worker", [](const Invocation& i) { return Is(i, "session-resume"); },
     ResumeNamesWorker},
    {"resume_only_alive", [](const Invocation& i) { return Is(i, "session-resume"); },
     ResumeOnlyAlive},
    {"resume_on_stderr", [](const Invocation& i) { return Is(i, "session-resume"); },
     ResumeOnStderr},
    {"usage_lower", [](const Invocation& i) { return Is(i, "live"); }, UsageLower},
    {"usage_upper", [](const Invocation& i) { return Is(i, "live"); }, UsageUpper},
    {"resolution_on_stdout", [](const Invocation& i) { return !Is(i, "poll"); },
     ResolutionOnStdout},
    {"resolution_reworded", [](const Invocation& i) { return !Is(i, "poll"); },
     StderrReplaced<kResolutionErrorText, kResolutionErrorReworded>},
    {"ids_one_short", [](const Invocation& i) { return !Is(i, "poll"); }, IdsOneShort},
    {"success_exits_1",
     [](const Invocation& i) {
       return Is(i, "list") || Is(i, "setup") || Is(i, "cleanup-session") ||
              Is(i, "session-resume") || Is(i, "send");
     },
     SuccessExits1},
    {"exit_1_becomes_2", [](const Invocation& i) { return !Is(i, "poll"); }, Exit1Becomes2},
    {"no_read_stdin",
     [](const Invocation& i) { return Is(i, "reply") || Is(i, "live") || Is(i, "session-resume"); },
     NoReadStdin},
    {"empty_body_refused_first",
     [](const Invocation& i) {
       return Is(i, "deliver") || Is(i, "reply") || Is(i, "send") ||
              (Is(i, "live") && i.Positional(0) == "commune");
     },
     EmptyBodyRefusedFirst},
    // Not for poll: nobody reads a poll's stderr while it waits.
    {"stderr_flood", [](const Invocation& i) { return !Is(i, "poll"); }, StderrFlood},
};

}  // namespace

std::span<const Fault> OneShotFaults() {
  return kFaults;
}

}  // namespace avik_fault
