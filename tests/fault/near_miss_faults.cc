// Faults whose output is almost right: a token damaged at one end, another marker
// before the right id, the other form of the listing, a usage text in place of
// the resolution error. Rows combine them with the modifiers, so that two checks
// of one run fail together.

#include <unistd.h>

#include <regex>
#include <string>
#include <string_view>

#include "faults.h"
#include "modifiers.h"
#include "real_tool.h"

namespace avik_fault {
namespace {

using testkit::ExitStatus;
using testkit::RunResult;

bool Is(const Invocation& inv, std::string_view command) {
  return inv.Command() == command;
}

// The real tool; the damage itself is the modifiers' work, done as each line of a
// poll is relayed, or on the whole result of any other command.
RunResult TokensDamaged(const Invocation& inv) {
  if (!Is(inv, "poll")) return RunReal(inv.args);
  return StreamReal(inv.args, [](std::string_view line) {
    Emit(STDOUT_FILENO, Damaged(std::string(line)));
  });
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

// "true" taken for the self id: the perch of that name is looked up, not found.
RunResult SignoffTrueAsSelfId(const Invocation&) {
  return {ExitStatus::Exited(1), "", "NO_PERCH:true (no registered perch with this id)\n"};
}

bool IsList(const Invocation& i) { return Is(i, "list"); }

constexpr Fault kFaults[] = {
    {"tokens_damaged", [](const Invocation&) { return true; }, TokensDamaged},
    {"markers_replaced", [](const Invocation& i) { return !Is(i, "poll"); }, MarkersReplaced},
    {"verbose_always_on", [](const Invocation& i) { return IsList(i) && !i.Has("--verbose"); },
     VerboseAlwaysOn},
    {"verbose_ignored", [](const Invocation& i) { return IsList(i) && i.Has("--verbose"); },
     VerboseIgnored},
    {"resolution_as_usage", [](const Invocation& i) { return Is(i, "live"); }, ResolutionAsUsage},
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
