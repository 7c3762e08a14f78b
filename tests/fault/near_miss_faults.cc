// Faults whose output is almost right: a token damaged at one end, another marker
// before the right id, the other form of the listing, a record dumped in another
// layout, a usage text in place of the resolution error, a worker told apart by
// the wrong state. Rows combine them with the modifiers, so that two checks of
// one run fail together.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "faults.h"
#include "modifiers.h"
#include "real_tool.h"

namespace avik_fault {
namespace {

namespace fs = std::filesystem;
using testkit::ExitStatus;
using testkit::RunResult;

bool Is(const Invocation& inv, std::string_view command) {
  return inv.Command() == command;
}

// The real tool; the damage itself is the modifiers' work, done as each line of a
// poll is relayed, or on the whole result of any other command.
RunResult TokensDamaged(const Invocation& inv) {
  if (!Is(inv, "poll")) return RunReal(inv.args);
  return StreamReal(inv.args,
                    [](std::string_view line) { Emit(STDOUT_FILENO, Damaged(std::string(line))); });
}

// Another state's marker before the right id, as a tool that misjudged the
// state would print it.
RunResult MarkersReplaced(const Invocation& inv) {
  static const std::regex kMarker(R"(\b(ACTIVE|READY|STOPPED|SENT|NO_PERCH):)");
  RunResult r = RunReal(inv.args);
  std::string replaced;
  auto from = r.err.cbegin();
  for (std::sregex_iterator m(r.err.begin(), r.err.end(), kMarker), end; m != end; ++m) {
    replaced.append(from, (*m)[0].first);
    const std::string marker = (*m)[1];
    replaced += marker == "ACTIVE"    ? "OFFLINE:"
                : marker == "READY"   ? "PENDING:"
                : marker == "STOPPED" ? "NO_PERCH:"
                : marker == "SENT"    ? "QUEUED:"
                                      : "UNKNOWN:";
    from = (*m)[0].second;
  }
  replaced.append(from, r.err.cend());
  r.err = std::move(replaced);
  return r;
}

RunResult VerboseAlwaysOn(const Invocation& inv) {
  return RunReal(inv.With("--verbose"));
}

RunResult VerboseIgnored(const Invocation& inv) {
  return RunReal(inv.Without("--verbose"));
}

// The parser's usage text in place of the resolution error.
RunResult ResolutionAsUsage(const Invocation& inv) {
  RunResult r = RunReal(inv.args);
  if (r.err.find("Could not determine your perch") != std::string::npos) {
    r.err = "Usage: avik live <command> [<self-id>]\n";
  }
  return r;
}

bool IsRegistered(const std::string& id) {
  std::error_code ec;
  return !id.empty() && fs::exists(PerchRoot() / id / "ready", ec);
}

// An id after commune that names no registered perch taken for a misplaced
// argument: the usage text, where the real tool notes and ignores it.
RunResult CommuneUnknownIdAsUsage(const Invocation& inv) {
  const std::string id = inv.Positional(1);
  if (id.empty() || IsRegistered(id)) ExecReal(inv.args);
  ReadStdin();
  return {ExitStatus::Exited(2), "", "Usage: avik live commune [<self-id>] < message\n"};
}

RunResult NoPerch(const std::string& id) {
  ReadStdin();
  return {ExitStatus::Exited(1), "", "NO_PERCH:" + id + " (no registered perch with this id)\n"};
}

// A reply from a perch that is not registered refused, where the real tool finds
// no message to reply to: sound, since the case sets the replying perch up.
RunResult ReplyChecksOwnPerch(const Invocation& inv) {
  if (IsRegistered(inv.Positional(1))) ExecReal(inv.args);
  return NoPerch(inv.Positional(1));
}

// A deliver without its sender that looks at the target before resolving the
// sender: sound, since the case sets the target up.
RunResult DeliverChecksTargetFirst(const Invocation& inv) {
  if (IsRegistered(inv.Positional(0))) ExecReal(inv.args);
  return NoPerch(inv.Positional(0));
}

// "true" taken for the self id: the perch of that name is looked up, not found.
RunResult SignoffTrueAsSelfId(const Invocation&) {
  return {ExitStatus::Exited(1), "", "NO_PERCH:true (no registered perch with this id)\n"};
}

std::string RecordOf(const std::string& id) {
  std::ifstream in(PerchRoot() / id / "info.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The registered perches (those with their ready file), in the order of their ids.
std::vector<std::string> RegisteredIds() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const fs::directory_entry& perch : fs::directory_iterator(PerchRoot(), ec)) {
    if (fs::exists(perch.path() / "ready", ec)) ids.push_back(perch.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every record appended to the default listing, pretty-printed with its members
// in the other order: a dump that no longer starts with {"avik_id".
RunResult ListDumpsRecordPretty(const Invocation& inv) {
  static const std::regex kMember(R"re("(\w+)":("(?:[^"\\]|\\.)*"|-?\d+))re");
  RunResult r = RunReal(inv.args);
  for (const std::string& id : RegisteredIds()) {
    const std::string record = RecordOf(id);
    std::vector<std::string> members;
    for (std::sregex_iterator m(record.begin(), record.end(), kMember), end; m != end; ++m) {
      members.insert(members.begin(), "  \"" + (*m)[1].str() + "\": " + (*m)[2].str());
    }
    std::string dump = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      dump += members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    }
    r.err += dump + "}\n";
  }
  return r;
}

// Skips only a perch whose state is the literal "worker", so a "working" one is
// named as if it were a listener.
RunResult ResumeSkipsOnlyWorkerState(const Invocation&) {
  static const std::regex kState(R"re("state":"([^"]*)")re");
  ReadStdin();
  RunResult r{ExitStatus::Exited(0), "", ""};
  for (const std::string& id : RegisteredIds()) {
    const std::string record = RecordOf(id);
    std::smatch state;
    if (std::regex_search(record, state, kState) && state[1] != "worker") r.out += id + "\n";
  }
  if (r.out.empty()) r.err = "No perch to resume.\n";
  return r;
}

bool IsList(const Invocation& i) {
  return Is(i, "list");
}

constexpr Fault kFaults[] = {
    {"tokens_damaged", [](const Invocation&) { return true; }, TokensDamaged},
    {"markers_replaced", [](const Invocation& i) { return !Is(i, "poll"); }, MarkersReplaced},
    {"verbose_always_on", [](const Invocation& i) { return IsList(i) && !i.Has("--verbose"); },
     VerboseAlwaysOn},
    {"verbose_ignored", [](const Invocation& i) { return IsList(i) && i.Has("--verbose"); },
     VerboseIgnored},
    {"list_dumps_record_pretty",
     [](const Invocation& i) { return IsList(i) && !i.Has("--verbose"); }, ListDumpsRecordPretty},
    {"resume_skips_only_worker_state", [](const Invocation& i) { return Is(i, "session-resume"); },
     ResumeSkipsOnlyWorkerState},
    {"resolution_as_usage", [](const Invocation& i) { return Is(i, "live"); }, ResolutionAsUsage},
    {"reply_checks_own_perch",
     [](const Invocation& i) { return Is(i, "reply") && !i.Positional(1).empty(); },
     ReplyChecksOwnPerch},
    {"deliver_checks_target_first",
     [](const Invocation& i) { return Is(i, "deliver") && i.Positional(1).empty(); },
     DeliverChecksTargetFirst},
    {"commune_unknown_id_as_usage",
     [](const Invocation& i) { return Is(i, "live") && i.Positional(0) == "commune"; },
     CommuneUnknownIdAsUsage},
    {"signoff_true_as_self_id",
     [](const Invocation& i) {
       return Is(i, "live") && i.Positional(0) == "signoff" && i.Positional(1) == "true";
     },
     SignoffTrueAsSelfId},
};

}  // namespace

std::span<const Fault> NearMissFaults() {
  return kFaults;
}

}  // namespace avik_fault
