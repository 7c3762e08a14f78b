#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "avik_error.h"
#include "avik_paths.h"
#include "commands.h"
#include "message_store.h"

namespace avik {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Writer and reader must agree on every value a field can take: a clock reading
// the writer stamps must come back from the reader unchanged, whatever the other
// fields hold, and one it cannot stamp must be refused before anything is sent,
// never stored for every poll to set aside as corrupt.
TEST(SendTimeTest, WhatTheWriterStampsTheReaderTakesAndNothingElseIsSent) {
  struct Reading {
    int64_t sec, nsec;
    bool sendable;
  };
  const Reading readings[] = {
      {0, 0, true},
      {0, 999999999, true},
      {1767225600, 123456789, true},
      {kMax / 1000000000, kMax % 1000000000, true},  // 2262-04-11T23:47:16.854775807Z
      {kMax / 1000000000, kMax % 1000000000 + 1, false},
      {kMax / 1000000000 + 1, 0, false},
      {kMax, 999999999, false},
      {-1, 999999999, false},  // the last instant before 1970
      {-1, 0, false},
      {kMin, 0, false},
  };
  const std::string all_id_chars =
      "A0aZz9._-" + std::string(kMaxIdLength - 9, 'x');  // the longest id there is
  const std::vector<std::string> senders = {"a", "9", all_id_chars};
  const std::vector<std::string> bodies = {std::string("\0", 1), "x\n",
                                           std::string(kMaxBodyBytes, '\xff')};
  for (const Reading& r : readings) {
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(r.sec);
    ts.tv_nsec = static_cast<long>(r.nsec);
    SCOPED_TRACE(std::to_string(r.sec) + " s " + std::to_string(r.nsec) + " ns");
    if (!r.sendable) {
      try {
        SendTime(ts);
        ADD_FAILURE() << "stamped a time no reader takes";
      } catch (const Error& e) {
        EXPECT_EQ(e.exit_code(), kExitRefused);
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "avik: the system clock is out of range; nothing sent"))
            << e.what();
      }
      continue;
    }
    const int64_t sent = SendTime(ts);
    EXPECT_EQ(sent, r.sec * 1000000000 + r.nsec);
    for (const std::string& sender : senders) {
      for (const std::string& body : bodies) {
        for (MessageKind kind : {MessageKind::kMessage, MessageKind::kReply}) {
          for (bool deferred : {false, true}) {
            const std::string encoded = EncodeMessage({sender, sent, kind, deferred, body});
            std::optional<MessageView> back = DecodeMessage(encoded);
            ASSERT_TRUE(back) << sender << " " << body.size();
            EXPECT_EQ(back->sender, sender);
            EXPECT_EQ(back->sent_nanos, sent);
            EXPECT_EQ(back->kind, kind);
            EXPECT_EQ(back->deferred, deferred);
            EXPECT_TRUE(back->body == body);  // no 16 MiB dump on a failure
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace avik
