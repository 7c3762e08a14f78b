/*
 * Runs the registry on real directories, with a TestHome of its own for each test. Perches are
 * made either through Register or by laying files under the perch root directly, which gives
 * states Register would not leave, such as a cut-off record. The results are then read back
 * through the registry's queries and, where leftovers matter, from the directory itself.
 */
#include "perch_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "message_store.h"
#include "test_home.h"

namespace avik {
namespace {

namespace fs = std::filesystem;

// Without a root the descriptor is invalid, so these calls must return before using it;
// IsRegistered would otherwise throw on the failed lookup.
TEST(RegistryTest, MissingRootIsAnEmptyRegistry) {
  TestHome home;
  Registry registry = Registry::Open(home.env());
  EXPECT_FALSE(registry.exists());
  EXPECT_TRUE(registry.Ids().empty());
  EXPECT_FALSE(registry.IsRegistered("x"));
  EXPECT_FALSE(registry.Unregister("x"));
  EXPECT_FALSE(fs::exists(home.path() + "/.qvt"));
}

TEST(RegistryTest, ReRegistrationKeepsPendingMessages) {
  TestHome home;
  Registry registry = Registry::OpenOrCreate(home.env());
  PerchRecord record = NewRecord("bird", home.env("sess"));
  EXPECT_EQ(record.pid, ::getppid());
  EXPECT_EQ(record.session_id, "sess");
  registry.Register(record);
  EXPECT_TRUE(registry.IsRegistered("bird"));
  EXPECT_EQ(registry.ReadRecord("bird").text, SerializeRecord(record));
  {
    UniqueFd perch = registry.OpenPerch("bird");
    StoreMessage(perch.get(), "bird", {"s", 1, MessageKind::kMessage, false, "kept"});
  }
  // Takes away only the ready marker. The inbox stays, and the next Register accepts the existing
  // directories, so the message stored above is still counted.
  EXPECT_TRUE(registry.Unregister("bird"));
  EXPECT_FALSE(registry.IsRegistered("bird"));
  registry.Register(record);
  UniqueFd perch = registry.OpenPerch("bird");
  EXPECT_EQ(CountPending(perch.get()), 1u);
}

TEST(RegistryTest, ReRegistrationReplacesTheRecordAndLeavesNoTempFile) {
  TestHome home;
  Registry registry = Registry::OpenOrCreate(home.env());
  PerchRecord record = NewRecord("bird", home.env("first"));
  registry.Register(record);
  record.session_id = "second";
  registry.Register(record);
  EXPECT_EQ(registry.ReadRecord("bird").text, SerializeRecord(record));
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(home.perch_root() + "/bird")) {
    entries.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, hence the sort. There is no `polling` entry because that file
  // is created only when a poll opens its lock.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"inbox", "info.json", "ready", "senders"}));
}

TEST(RegistryTest, IdsSkipsFilesAndNamesThatAreNotIds) {
  TestHome home;
  home.Seed("b", TestHome::Record("b", 1, ""));
  home.Seed("a", TestHome::Record("a", 1, ""), /*registered=*/false);
  fs::create_directories(home.perch_root() + "/.hidden");
  // Both this and .hidden are directories, so only the id check can drop them; `file` below is
  // turned down for its type.
  fs::create_directories(home.perch_root() + "/bad name");
  std::ofstream(home.perch_root() + "/file") << "x";
  Registry registry = Registry::Open(home.env());
  EXPECT_EQ(registry.Ids(), (std::vector<std::string>{"a", "b"}));
  // "a" is listed above but missing here: Ids does not look at the ready marker, while this query
  // does.
  EXPECT_EQ(registry.RegisteredInSession(""), std::vector<std::string>{"b"});
}

TEST(RegistryTest, UnreadableRecordsSayWhy) {
  TestHome home;
  home.Seed("corrupt", "{\"pid\":");
  // The perch exists but holds no info.json, so the read fails with ENOENT and is reported as
  // missing rather than corrupt.
  fs::create_directories(home.perch_root() + "/missing/inbox");
  Registry registry = Registry::Open(home.env());
  StoredRecord corrupt = registry.ReadRecord("corrupt");
  EXPECT_FALSE(corrupt.record);
  EXPECT_NE(corrupt.error.find("corrupt"), std::string::npos);
  EXPECT_NE(registry.ReadRecord("missing").error.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace avik
