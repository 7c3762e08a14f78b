#include "wall_clock.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace avik {

int64_t NowNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string FormatUtc(int64_t nanos) {
  // Calendar arithmetic rather than gmtime/strftime: glibc loads /etc/localtime on
  // their first call, which a UTC stamp does not need.
  using namespace std::chrono;
  sys_seconds instant{seconds{nanos / 1000000000}};
  sys_days day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss<seconds> time{instant - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buf;
}

std::string FormatUtcMillis(int64_t nanos) {
  int64_t millis = nanos / 1000000 % 1000;
  if (millis < 0) millis += 1000;
  int64_t whole = nanos - (nanos % 1000000000 + 1000000000) % 1000000000;
  std::string text = FormatUtc(whole);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  return text.insert(text.size() - 1, frac);
}

}  // namespace avik
