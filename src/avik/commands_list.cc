// list: which perches exist and which are active.
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "avik_error.h"
#include "claims.h"
#include "commands.h"
#include "output.h"

namespace avik {
namespace {

constexpr size_t kSplitAbove = 1000;

struct ListOptions {
  bool all = false;
  bool verbose = false;
};

// The perches of one session share its process; asking the kernel once per
// process rather than once per perch matters when there are thousands.
class LivenessCache {
 public:
  bool IsAlive(const PerchRecord& record) {
    if (!IsPidFromHere(record)) return false;
    auto [it, inserted] = known_.try_emplace({record.pid, record.pid_start}, false);
    if (inserted) it->second = IsRecordProcessAlive(record);
    return it->second;
  }

 private:
  struct Hash {
    size_t operator()(const std::pair<int64_t, int64_t>& key) const {
      return std::hash<int64_t>()(key.first * 31 + key.second);
    }
  };
  std::unordered_map<std::pair<int64_t, int64_t>, bool, Hash> known_;
};

// One line for the perch, or "" when the listing leaves it out. Counts actives;
// sets *refused for what stands in a perch's place and cannot be used.
std::string DescribePerch(const Registry& registry, const std::string& id,
                          const ListOptions& options, LivenessCache& liveness, size_t& active,
                          bool& refused) {
  // Whatever a refused perch holds, others may have written: it tells no state.
  registry.RequireTrustedPerch(id);
  bool registered = registry.IsRegistered(id);
  if (!registered && registry.IsSymlink(id)) {
    refused = true;
    return "UNREADABLE:" + id + " (" + registry.PerchPath(id) +
           " is a symbolic link; avik follows none below its root)\n";
  }
  if (!registered && !options.all) return "";
  StoredRecord stored = registry.ReadRecord(id);
  if (!stored.record) return "UNREADABLE:" + id + " (" + stored.error + ")\n";
  // A waiting poll is asked only when the process is gone: a lock to try costs
  // more than a look at a pid.
  bool alive = registered && (liveness.IsAlive(*stored.record) || registry.HasWaitingPoll(id));
  if (!alive && !options.all) return "";
  active += alive;
  std::string line = (alive ? "ACTIVE:" : "OFFLINE:") + id;
  if (!registered) line += " stopped";
  if (options.verbose) {
    UniqueFd perch = registry.OpenPerch(id);
    // Messages a poll took and died before its reader had them are pending. A
    // listing waits for no lock: a poll frozen while holding it would hold it too.
    bool returned = !perch.valid() || TryReturnDeadClaims(perch.get());
    size_t pending = perch.valid() ? CountPending(perch.get()) : 0;
    std::string text = stored.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    line += " pending=" + std::to_string(pending) + " " + text;
    if (!returned) line += "\n" + BusyNote("list", registry.PerchPath(id));
  }
  return line + "\n";
}

}  // namespace

int RunList(const CommandContext& ctx) {
  CommandSpec spec{std::string(ctx.name),
                   std::string(ctx.summary),
                   "Prints, on stderr, ACTIVE:<id> for every registered perch whose process\n"
                   "is alive (the same process: a record that gives its start time is not\n"
                   "fooled by a reused pid) or that a poll is waiting on. --all adds\n"
                   "OFFLINE:<id> for the others (\"stopped\" when not registered). --verbose\n"
                   "adds pending=<n> (messages waiting, deferred ones included) and the\n"
                   "stored info.json. A perch whose info.json is missing or corrupt shows as\n"
                   "UNREADABLE:<id>. A perch that cannot be looked at (another user's, say)\n"
                   "shows as FAILED:<id> with the reason, a symbolic link in a perch's place\n"
                   "as UNREADABLE:<id>; the others are listed all the same, and list then\n"
                   "exits 1.",
                   {},
                   {{"--all", "include perches that are not active"},
                    {"--verbose", "add pending counts and the stored records"}}};
  ParseOutcome parsed = ParseArgs(spec, ctx.args);
  if (parsed.exit_code) return *parsed.exit_code;
  ListOptions options{parsed.args.Has("--all"), parsed.args.Has("--verbose")};

  Registry registry = Registry::Open(ctx.env);
  std::vector<std::string> ids = registry.Ids();
  std::vector<std::string> lines(ids.size());
  // Each perch costs a handful of syscalls and nothing else, so a long listing
  // splits across two threads; a short one is not worth starting a thread.
  size_t split = ids.size() >= kSplitAbove ? ids.size() / 2 : ids.size();
  size_t active = 0, active_second = 0;
  bool failed = false, failed_second = false;
  // Nothing may leave a thread: an exception escaping one ends the process.
  // A perch that cannot be described fails on its own line; anything else is
  // carried out of the thread and rethrown once both halves are done.
  std::exception_ptr escaped;
  auto describe = [&](size_t begin, size_t end, size_t& count, bool& any_failed,
                      std::exception_ptr& error) {
    try {
      LivenessCache liveness;
      for (size_t i = begin; i < end; ++i) {
        try {
          lines[i] = DescribePerch(registry, ids[i], options, liveness, count, any_failed);
        } catch (const Error& e) {
          lines[i] = "FAILED:" + ids[i] + " (" + e.reason() + ")\n";
          any_failed = true;
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  {
    std::exception_ptr escaped_second;
    {
      std::jthread second;
      if (split < ids.size()) {
        try {
          second = std::jthread(describe, split, ids.size(), std::ref(active_second),
                                std::ref(failed_second), std::ref(escaped_second));
        } catch (const std::system_error&) {
          // No thread to be had (a process or memory limit): this one does both halves.
          describe(split, ids.size(), active_second, failed_second, escaped_second);
        }
      }
      describe(0, split, active, failed, escaped);
    }
    if (!escaped) escaped = escaped_second;
  }
  if (escaped) std::rethrow_exception(escaped);
  failed = failed || failed_second;
  active += active_second;
  std::string out;
  for (const std::string& line : lines) out += line;
  if (active == 0) {
    out += options.all ? "No online listeners.\n"
                       : "No online listeners. Pass --all to include offline.\n";
  }
  PrintErr(out);
  return failed ? kExitRefused : kExitOk;
}

}  // namespace avik
