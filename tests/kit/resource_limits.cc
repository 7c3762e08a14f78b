/*
 * Reads the process's soft limits to explain a thread that would not start and to cap how many
 * cases run at once. Both public functions ask getrlimit afresh and keep no state between calls. A
 * limit that cannot be read drops out of the error text, and leaves the wanted number of cases
 * unchanged.
 */
#include "resource_limits.h"

#include <sys/resource.h>

#include <filesystem>

namespace testkit {
namespace {

std::string Limit(int resource, const char* name) {
  rlimit limit;
  if (::getrlimit(resource, &limit) != 0) return "";
  return std::string(name) + " " +
         (limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur));
}

// Descriptors this process holds now.
unsigned OpenDescriptors() {
  std::error_code ec;
  unsigned count = 0;
  // The iterator's own descriptor on the folder is counted too; if the folder cannot be opened,
  // the count is 0.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// The report, the rerun record and the runner's own threads need a few more.
constexpr unsigned kRunnerDescriptors = 8;

}  // namespace

std::string ThreadStartError(const std::system_error& error) {
  std::string limits;
  // A thread's stack is as large as RLIMIT_STACK, and must fit under RLIMIT_AS.
  for (const std::string& limit : {Limit(RLIMIT_NPROC, "RLIMIT_NPROC"),
                                   Limit(RLIMIT_AS, "RLIMIT_AS"),
                                   Limit(RLIMIT_STACK, "RLIMIT_STACK")}) {
    if (!limit.empty()) limits += (limits.empty() ? "" : ", ") + limit;
  }
  std::string text = std::string("cannot start a thread: ") + error.code().message();
  return limits.empty() ? text : text + " (" + limits + ")";
}

unsigned CasesWithinDescriptors(unsigned wanted, std::string& note) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t used = OpenDescriptors() + kRunnerDescriptors;
  // rlim_t is unsigned, so the subtraction is guarded against wrapping. With a limit of 64 and 10
  // open, 18 are used, 46 are spare and 46 / 16 lets 2 cases run.
  const rlim_t spare = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
  const rlim_t fit = spare / kDescriptorsPerCase;
  if (fit >= wanted) return wanted;
  note = "RLIMIT_NOFILE is " + std::to_string(limit.rlim_cur) + " and a running case needs up to " +
         std::to_string(kDescriptorsPerCase) + " descriptors: ";
  if (fit == 0) {
    note += "running 1 case at a time, which may fail for want of them";
    return 1;
  }
  note += "running " + std::to_string(fit) + (fit == 1 ? " case" : " cases") +
          " at a time instead of " + std::to_string(wanted);
  // fit is below wanted here, so the cast loses nothing.
  return static_cast<unsigned>(fit);
}

}  // namespace testkit
