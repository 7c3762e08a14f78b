#pragma once
// What the runner tells when the machine runs short: the limits behind a thread
// that cannot start, and how many cases at a time the descriptor limit allows.
// No errors: a limit that cannot be read is left out.

#include <string>
#include <system_error>

namespace testkit {

// The most descriptors one running case holds at a time: its registry's wake-up
// pipe and cgroup (3) and its copy of each running tool's pidfd; a blocking run's
// three pipes, exit descriptor and start-error pipe (9) while a background tool
// keeps its streams and exit descriptor (3); and what removing its sandbox or
// scanning /proc opens. The suite's cases were seen to need 12 at most before the
// pidfd copies, so 14 with them.
inline constexpr unsigned kDescriptorsPerCase = 16;

// "cannot start a thread: Resource temporarily unavailable (RLIMIT_NPROC 20,
// RLIMIT_AS unlimited, RLIMIT_STACK 8388608)".
std::string ThreadStartError(const std::system_error& error);

// `wanted`, or fewer (never below 1) when the soft RLIMIT_NOFILE leaves too few
// descriptors beside those open now; then `note` says why.
unsigned CasesWithinDescriptors(unsigned wanted, std::string& note);

}  // namespace testkit
