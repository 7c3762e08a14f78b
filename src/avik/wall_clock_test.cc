#include "wall_clock.h"

#include <gtest/gtest.h>

namespace avik {
namespace {

TEST(WallClockTest, FormatsUtcInIso8601) {
  EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtc(1767225600LL * 1000000000), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtc(951827696LL * 1000000000 + 999999999), "2000-02-29T12:34:56Z");
  EXPECT_GT(NowNanos(), 1577836800LL * 1000000000);  // after 2020
}

TEST(WallClockTest, TimesBefore1970RoundDownToTheirSecond) {
  // A hand-written message file may hold any sent time; each prints as the instant
  // it names.
  EXPECT_EQ(FormatUtc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatUtcMillis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatUtcMillis(-1000000000), "1969-12-31T23:59:59.000Z");
  EXPECT_EQ(FormatUtcMillis(1500000000), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(FormatUtcMillis(INT64_MIN), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(FormatUtcMillis(INT64_MAX), "2262-04-11T23:47:16.854Z");
}

}  // namespace
}  // namespace avik
