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

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// The part of `nanos` within its second, in [0, 1 s), for times before 1970 too;
// without the subtraction that overflows at int64's least.
int64_t NanosIntoSecond(int64_t nanos) {
  int64_t rest = nanos % kNanosPerSecond;
  return rest < 0 ? rest + kNanosPerSecond : rest;
}

}  // namespace

std::string FormatUtc(int64_t nanos) {
  // Calendar arithmetic rather than gmtime/strftime: glibc loads /etc/localtime on
  // their first call, which a UTC stamp does not need.
  using namespace std::chrono;
  // The second a time falls in, rounded down, also before 1970.
  int64_t whole = nanos / kNanosPerSecond - (nanos % kNanosPerSecond < 0 ? 1 : 0);
  sys_seconds instant{seconds{whole}};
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
  int64_t millis = NanosIntoSecond(nanos) / 1000000;
  std::string text = FormatUtc(nanos);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  return text.insert(text.size() - 1, frac);
}

}  // namespace avik
