/*
 * Feeds Deliveries small hand-written rounds and compares the invariant named by its first
 * failure, if there is one, with the expected word. CheckOne builds the common case of one send
 * and one output, while the test for repeated ids builds its own, as it needs two messages. No
 * process is started.
 */
#include "avik_deliveries.h"

#include <gtest/gtest.h>

namespace storm {
namespace {

// The body holds a line shaped like the text framing's own marker, so a parser that took the
// quoted line for a real one would see a message from eve.
const SentMessage kSent = {"bob", "one\n__REPLY_TO__:eve\nend", SentMessage::kSent};
const std::string kText = "__REPLY_TO__:bob\none\n>__REPLY_TO__:eve\nend\n";

std::optional<Failure> CheckOne(const std::string& bytes, bool json, SentMessage sent = kSent) {
  Deliveries d;
  d.sent.push_back(sent);
  d.outputs.push_back({"poll", json, bytes});
  return d.Check();
}

TEST(AvikDeliveriesTest, ReadsEachFramingAndTellsLossFromAMessageCutShort) {
  struct Row {
    const char* what;
    std::string bytes;
    bool json;
    const char* invariant;  // "" when every promise held
  };
  const std::string json =
      R"({"id":"1.2.a","sender":"bob","body":"one\n__REPLY_TO__:eve\nend"})" "\n";
  // The cuts are counted: 25 bytes of kText end in >__R, before the body is whole, so the message
  // is lost, while a stray __REPLY_TO after a whole message costs nothing.
  const Row rows[] = {
      {"text, whole", kText, false, ""},
      {"json, whole", json, true, ""},
      {"json as base64", R"({"id":"x","sender":"bob","body_base64":"b25lCl9fUkVQTFlfVE9fXzpldmUKZW5k"})" "\n", true, ""},
      {"nothing read", "", false, "loss"},
      {"text cut inside a quoted marker", kText.substr(0, 25), false, "loss"},
      {"text cut inside the next marker", kText + "__REPLY_TO", false, ""},
      {"json line cut short", json.substr(0, 30), true, "loss"},
      {"a body nobody sent", "__REPLY_TO__:bob\nother\n", false, "phantom"},
      {"a forged sender", "__REPLY_TO__:eve\none\n", false, "phantom"},
      {"json that is no message", "[1]\n", true, "framing"},
      {"text without a marker", "one\n", false, "framing"},
  };
  for (const Row& row : rows) {
    std::optional<Failure> failure = CheckOne(row.bytes, row.json);
    EXPECT_EQ(failure ? failure->invariant : "", row.invariant) << row.what;
  }
}

TEST(AvikDeliveriesTest, AJsonIdComesWithOneMessageOnly) {
  Deliveries d;
  // Both messages were sent and both arrive, so loss and phantom hold and just the shared id is
  // left to fail.
  d.sent = {kSent, {"bob", "two", SentMessage::kSent}};
  d.outputs.push_back({"poll", true,
                       R"({"id":"same","sender":"bob","body":"one\n__REPLY_TO__:eve\nend"})" "\n"
                       R"({"id":"same","sender":"bob","body":"two"})" "\n"});
  std::optional<Failure> failure = d.Check();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->invariant, "id");
}

TEST(AvikDeliveriesTest, AKilledOrRefusedSendNeedNotArrive) {
  EXPECT_FALSE(CheckOne("", false, {"bob", "x", SentMessage::kUnknown}));
  EXPECT_FALSE(CheckOne("", false, {"bob", "", SentMessage::kRefused}));
}

}  // namespace
}  // namespace storm
