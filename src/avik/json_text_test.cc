/*
 * Checks the depth limit at its edge: one level past it is refused, exactly at it is parsed, and
 * brackets inside strings do not count.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace avik {
namespace {

TEST(JsonTextTest, OnlyNestingOutsideStringsCounts) {
  // 129 opening brackets, one more than kMaxJsonDepth allows.
  const std::string deep(kMaxJsonDepth + 1, '[');
  EXPECT_TRUE(NestsDeeperThan(deep + std::string(kMaxJsonDepth + 1, ']'), kMaxJsonDepth));
  EXPECT_TRUE(ParseJson<nlohmann::json>("{\"a\":" + deep + "}").is_discarded());
  // Brackets in strings, escaped quotes included, are text.
  const std::string text = "{\"ids\":[\"" + deep + "\\\"" + deep + "\"],\"last_used\":\"{{\"}";
  // The real nesting is 2, the object and its ids array.
  EXPECT_FALSE(NestsDeeperThan(text, kMaxJsonDepth));
  EXPECT_TRUE(ParseJson<nlohmann::json>(text).is_object());
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson<nlohmann::json>(at_limit).is_array());
}

}  // namespace
}  // namespace avik
