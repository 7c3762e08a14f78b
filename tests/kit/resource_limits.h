#pragma once
// What the runner tells when the machine runs short: the limits behind a thread
// that cannot start, and how many cases at a time the descriptor limit allows.
// No errors: a limit that cannot be read is left out.

#include <string>
#include <system_error>

namespace testkit {

// The most descriptors one running case holds at a time: its registry's wake-up
// pipe and cgroup, three pipes, an exit descriptor and a start-error pipe per
// tool it starts, two tools at a time (a background one and a blocking one), and
// what removing its sandbox and scanning /proc open.
inline constexpr unsigned kDescriptorsPerCase = 24;

// "cannot start a thread: Resource temporarily unavailable (RLIMIT_NPROC 20,
// RLIMIT_AS unlimited)".
std::string ThreadStartError(const std::system_error& error);

// `wanted`, or fewer (never below 1) when the soft RLIMIT_NOFILE leaves too few
// descriptors beside those open now; then `note` says why.
unsigned CasesWithinDescriptors(unsigned wanted, std::string& note);

}  // namespace testkit
