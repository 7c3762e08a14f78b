#include "wall_clock.h"

#include <time.h>

namespace avik {

int64_t NowNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string FormatUtc(int64_t nanos) {
  time_t seconds = static_cast<time_t>(nanos / 1000000000);
  struct tm tm;
  ::gmtime_r(&seconds, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace avik
