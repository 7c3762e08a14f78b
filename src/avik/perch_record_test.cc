/*
 * Pins the text form of a perch record and the checks on the process it names. Serialized text is
 * compared byte for byte; parsing is checked first on literal records, then against
 * nlohmann::json, which serves as the reference for what is valid. The liveness tests ask about
 * real processes, such as the test itself, so they depend on the kernel and, for the namespace
 * test, on /proc.
 */
#include "perch_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace avik {
namespace {

TEST(PerchRecordTest, SerializesCompactlyInKeyOrder) {
  // Filled by position, so the order of PerchRecord's fields matters here. pid_start and pid_ns
  // stay 0, which keeps their keys out of the expected text; the quote in session_id must come out
  // escaped.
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
    // Fresh for each text, so a reason left by the one before cannot satisfy the check below.
    std::string error;
    EXPECT_FALSE(ParseRecord(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(PerchRecordTest, EveryFormReadsAsAFullJsonParserReadsIt) {
  // Flat records take a fast path; the rest a full parser. Both must agree.
  const char* texts[] = {
      "{\"avik_id\":\"a\",\"pid\":12,\"state\":\"working\"}",
      " { \"pid\" : -3 ,\n\"mode\":\"m\" } ",
      "{}",
      "{\"avik_id\":\"\\u0041\\\"q\",\"pid\":1}",
      "{\"session_id\":\"caf\xc3\xa9\",\"pid\":2}",
      "{\"pid\":1,\"extra\":{\"nested\":[1,2.5,null]},\"state\":\"s\"}",
      "{\"pid\":1.5}",
      "{\"pid\":1e3}",
      "{\"pid\":04}",
      "{\"pid\":-04}",
      "{\"pid\":0,\"pid_start\":-0}",
      "{\"pid\":12,}",
      "{\"pid\":12} x",
      "{\"pid\":99999999999999999999}",
      "{\"state\":12}",
      "{\"extra\":true,\"pid\":4}",
  };
  for (const char* text : texts) {
    std::string error;
    std::optional<PerchRecord> got = ParseRecord(text, &error);
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // Bad JSON such as 04 gives a discarded value, which is no object. 1.5, 1e3 and
    // 99999999999999999999 (past 64 bits) parse as floats, so the reference refuses them too.
    bool valid = doc.is_object() && (!doc.contains("pid") || doc["pid"].is_number_integer());
    for (const char* key : {"avik_id", "mode", "started", "session_id", "state"}) {
      // contains() goes first because operator[] would insert a null for an absent key, and
      // value() below would then throw on it.
      valid = valid && (!doc.contains(key) || doc[key].is_string());
    }
    ASSERT_EQ(got.has_value(), valid) << text;
    if (!got) continue;
    EXPECT_EQ(got->pid, doc.value("pid", int64_t{0})) << text;
    EXPECT_EQ(got->avik_id, doc.value("avik_id", std::string())) << text;
    EXPECT_EQ(got->session_id, doc.value("session_id", std::string())) << text;
    EXPECT_EQ(got->state, doc.value("state", std::string("listener"))) << text;
  }
}

TEST(PerchRecordTest, ProcessLiveness) {
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  EXPECT_TRUE(IsProcessAlive(1));  // EPERM still means alive
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-1));
  // The low 32 bits of 1 << 40 are all zero: cut down to a 32-bit pid it would be 0, and kill(0,
  // 0) succeeds on the caller's own process group.
  EXPECT_FALSE(IsProcessAlive(int64_t{1} << 40));
}

// A pid taken in another pid namespace names some other process here, or none:
// such a record never makes its perch active by its pid.
TEST(PerchRecordTest, APidFromAnotherPidNamespaceNamesNoProcessHere) {
  PerchRecord record;
  record.pid = ::getpid();
  record.pid_start = ProcessStartTicks(record.pid);
  record.pid_ns = OwnPidNamespace();
  if (record.pid_ns == 0) GTEST_SKIP() << "no /proc here";
  std::optional<PerchRecord> back = ParseRecord(SerializeRecord(record), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid_ns, record.pid_ns);
  EXPECT_TRUE(IsRecordProcessAlive(*back));
  // pid and pid_start still fit a live process, so the namespace alone must turn the answer to
  // false.
  back->pid_ns += 1;
  EXPECT_FALSE(IsRecordProcessAlive(*back));
  back->pid_ns = 0;  // as hosts write records: the pid decides
  EXPECT_TRUE(IsRecordProcessAlive(*back));
}

}  // namespace
}  // namespace avik
