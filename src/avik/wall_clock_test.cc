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

}  // namespace
}  // namespace avik
