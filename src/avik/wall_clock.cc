#include "wall_clock.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace avik {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Within the years the calendar types hold.
constexpr int64_t kMostSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// The part of `nanos` within its second, in [0, 1 s), for times before 1970 too;
// without the subtraction that overflows at int64's least.
int64_t NanosIntoSecond(int64_t nanos) {
  int64_t rest = nanos % kNanosPerSecond;
  return rest < 0 ? rest + kNanosPerSecond : rest;
}

}  // namespace


struct timespec ClockReading() {
  struct timespec ts = {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

std::string FormatUtcSeconds(int64_t whole) {
  whole = whole > kMostSeconds ? kMostSeconds : whole < -kMostSeconds ? -kMostSeconds : whole;
  // Calendar arithmetic rather than gmtime/strftime: glibc loads /etc/localtime on
  // their first call, which a UTC stamp does not need.
  using namespace std::chrono;
  sys_seconds instant{seconds{whole}};
  sys_days day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss<seconds> time{instant - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buf;
}


std::optional<int64_t> NanosSinceEpoch(const struct timespec& reading) {
  int64_t sec = reading.tv_sec, nsec = reading.tv_nsec;
  if (sec < 0 || nsec < 0 || nsec >= kNanosPerSecond) return std::nullopt;
  if (sec > (INT64_MAX - nsec) / kNanosPerSecond) return std::nullopt;
  return sec * kNanosPerSecond + nsec;
}

std::optional<int64_t> NowNanos() {
  return NanosSinceEpoch(ClockReading());
}

int64_t NowSeconds() {
  return ClockReading().tv_sec;
}

std::string NowUtc() {
  return FormatUtcSeconds(NowSeconds());
}

std::string FormatUtc(int64_t nanos) {
  // The second a time falls in, rounded down, also before 1970.
  return FormatUtcSeconds(nanos / kNanosPerSecond - (nanos % kNanosPerSecond < 0 ? 1 : 0));
}

std::string FormatUtcMillis(int64_t nanos) {
  int64_t millis = NanosIntoSecond(nanos) / 1000000;
  std::string text = FormatUtc(nanos);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  return text.insert(text.size() - 1, frac);
}

}  // namespace avik
