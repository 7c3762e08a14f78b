#include "perch_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace avik {
namespace {

TEST(PerchRecordTest, SerializesCompactlyInKeyOrder) {
  PerchRecord record{"bird", 42, "listen", "2026-01-01T00:00:00Z", "s\"1", "working"};
  EXPECT_EQ(SerializeRecord(record),
            "{\"avik_id\":\"bird\",\"pid\":42,\"mode\":\"listen\",\"started\":"
            "\"2026-01-01T00:00:00Z\",\"session_id\":\"s\\\"1\",\"state\":\"working\"}");
}

TEST(PerchRecordTest, ParsesHostWrittenRecordsAndToleratesExtraKeys) {
  std::string error;
  auto record = ParseRecord(
      "{\"avik_id\":\"testbird\",\"pid\":999999,\"mode\":\"listen\",\"started\":"
      "\"2026-01-01T00:00:00Z\",\"session_id\":\"test-session\",\"state\":\"listener\","
      "\"color\":[1,2]}",
      &error);
  ASSERT_TRUE(record) << error;
  EXPECT_EQ(record->avik_id, "testbird");
  EXPECT_EQ(record->pid, 999999);
  EXPECT_EQ(record->session_id, "test-session");
  EXPECT_EQ(record->state, "listener");

  auto sparse = ParseRecord("{\"pid\":7}", &error);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->state, "listener");
}

TEST(PerchRecordTest, RejectsCorruptRecordsWithAReason) {
  for (const char* text : {"", "{\"avik_id\":", "[1]", "{\"pid\":\"12\"}", "{\"state\":3}"}) {
    std::string error;
    EXPECT_FALSE(ParseRecord(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(PerchRecordTest, ProcessLiveness) {
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  EXPECT_TRUE(IsProcessAlive(1));  // EPERM still means alive
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-1));
  EXPECT_FALSE(IsProcessAlive(int64_t{1} << 40));
}

}  // namespace
}  // namespace avik
