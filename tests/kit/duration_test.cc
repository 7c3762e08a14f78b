/*
 * Checks ParseDuration against a table of accepted and rejected texts, and FormatLimit against
 * exact strings.
 */
#include "duration.h"

#include <gtest/gtest.h>

namespace testkit {
namespace {

using std::chrono::milliseconds;

TEST(DurationTest, ReadsTheFormsNextestTakes) {
  const struct {
    const char* text;
    // nullopt marks a text that must be rejected as a whole, even when its start is valid, as in
    // "1s2".
    std::optional<milliseconds> parsed;
  } kCases[] = {
      {"30", milliseconds(30'000)},
      {"1.5", milliseconds(1'500)},
      {".25", milliseconds(250)},
      {"0", milliseconds(0)},
      {"500ms", milliseconds(500)},
      {"30s", milliseconds(30'000)},
      {"1.5s", milliseconds(1'500)},
      {"2m", milliseconds(120'000)},
      {"1h", milliseconds(3'600'000)},
      {"1m30s", milliseconds(90'000)},
      {"1m 30s", milliseconds(90'000)},
      {"0.5ms", milliseconds(0)},  // below a millisecond: rounded down
      {"4294967296", milliseconds(4'294'967'296'000)},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"1.", std::nullopt},
      {".", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {"30 s", std::nullopt},
      {"1m ", std::nullopt},
      {"1s2", std::nullopt},
      {"1e3", std::nullopt},
      {"4294967297", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"100000000h", std::nullopt},
  };
  // The failure message quotes the text, so that an empty one or one ending in a space can be
  // recognised.
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseDuration(c.text), c.parsed) << '"' << c.text << '"';
  }
}

// The zeros inside the fraction of 1001 ms must stay, while those that end the fractions of 1500
// and 250 ms must go.
TEST(DurationTest, FormatsSecondsWithoutTrailingZeros) {
  EXPECT_EQ(FormatLimit(milliseconds(30'000)), "30");
  EXPECT_EQ(FormatLimit(milliseconds(1'500)), "1.5");
  EXPECT_EQ(FormatLimit(milliseconds(250)), "0.25");
  EXPECT_EQ(FormatLimit(milliseconds(1'001)), "1.001");
}

}  // namespace
}  // namespace testkit
