// The clock of avik_clock, a build of avik for the storm only: where
// STORM_CLOCK_SECONDS is set, the wall clock reads that many seconds since the
// epoch (before 1970, or past what nanoseconds in int64 can hold), as a machine
// with such a clock would show it; other clocks, and the wall clock without the
// variable, are the system's. An executable's own definition wins over the C
// library's for every call the program makes, so avik's sources stay as shipped.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  const char* fixed = std::getenv("STORM_CLOCK_SECONDS");
  if (clock == CLOCK_REALTIME && fixed != nullptr) {
    ts->tv_sec = static_cast<time_t>(std::strtoll(fixed, nullptr, 10));
    ts->tv_nsec = 123456789;
    return 0;
  }
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, ts));
}
