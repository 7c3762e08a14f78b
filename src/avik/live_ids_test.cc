/*
 * Tests the updates by comparing the exact bytes of the file before and after, which also pins
 * down key order and compact output. Each test works in its own temporary home.
 */
#include "live_ids.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_home.h"

namespace avik {
namespace {

class LiveIdsTest : public ::testing::Test {
 protected:
  std::string path() const { return home_.path() + "/.claude/LIVE_AGENT_IDS.json"; }
  void Write(const std::string& text) {
    std::filesystem::create_directories(home_.path() + "/.claude");
    std::ofstream(path()) << text;
  }
  std::string Read() const {
    std::ifstream in(path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  TestHome home_;
};

TEST_F(LiveIdsTest, RememberAddsOnceKeepsOtherKeysAndOrder) {
  Write("{\"ids\":[],\"last_used\":\"\",\"extra\":{\"k\":1}}");
  EXPECT_EQ(RememberLiveId(home_.env(), "a"), "");
  EXPECT_EQ(RememberLiveId(home_.env(), "b"), "");
  // "a" is already listed, so this call only moves last_used back from "b" to "a".
  EXPECT_EQ(RememberLiveId(home_.env(), "a"), "");
  EXPECT_EQ(Read(), "{\"ids\":[\"a\",\"b\"],\"last_used\":\"a\",\"extra\":{\"k\":1}}");
  EXPECT_EQ(ReadLastUsed(home_.env()), "a");
  EXPECT_EQ(ForgetLiveId(home_.env(), "a"), "");
  // Forgetting the last used id clears last_used; it does not fall back to "b", which is still
  // listed.
  EXPECT_EQ(Read(), "{\"ids\":[\"b\"],\"last_used\":\"\",\"extra\":{\"k\":1}}");
  EXPECT_EQ(ReadLastUsed(home_.env()), std::nullopt);
}

TEST_F(LiveIdsTest, MissingFileIsCreatedCorruptFileIsLeftAlone) {
  EXPECT_EQ(RememberLiveId(home_.env(), "a"), "");
  EXPECT_EQ(Read(), "{\"ids\":[\"a\"],\"last_used\":\"a\"}");
  Write("{broken");
  // A non-empty result is the reason for the refusal, and the bytes must stay as they were.
  EXPECT_NE(RememberLiveId(home_.env(), "b"), "");
  EXPECT_EQ(Read(), "{broken");
  EXPECT_EQ(ReadLastUsed(home_.env()), std::nullopt);
}

}  // namespace
}  // namespace avik
