/*
 * Checks selection and sharding against a small fixed table, a map standing in for the
 * environment, and a temporary directory. Select wraps SelectCases so that a test states only its
 * filters, exactness and skips, and Env builds the lookup that ReadShardSpec takes, so the real
 * environment plays no part in those results.
 */
#include "selection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "temp_dir.h"

namespace testkit {
namespace {

void Nothing() {}

// The expected results below are positions in this table, so adding or reordering rows changes
// them. Some names contain others, which tells exact matching from substring matching.
const CaseRecord kCases[] = {
    {"deferred_send_does_not_wake_idle_poll", &Nothing, "f", 1},
    {"native_deliver", &Nothing, "f", 2},
    {"native_deliver_no_target", &Nothing, "f", 3},
    {"native_list_empty", &Nothing, "f", 4},
    {"native_list_one_default_terse", &Nothing, "f", 5},
    {"native_poll_and_deliver", &Nothing, "f", 6},
};

std::vector<size_t> Select(std::vector<std::string> filters, bool exact = false,
                           std::vector<std::string> skips = {}) {
  RunnerOptions options;
  options.filters = std::move(filters);
  options.exact = exact;
  options.skips = std::move(skips);
  return SelectCases(kCases, options);
}

TEST(SelectionTest, FiltersExactAndSkip) {
  using V = std::vector<size_t>;
  EXPECT_EQ(Select({}), (V{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Select({"native_list"}), (V{3, 4}));
  EXPECT_EQ(Select({"poll"}), (V{0, 5}));
  // Filters are alternatives, and the result follows the table, not the filters: "list" gives 3
  // and 4, "deliver" gives 1, 2 and 5.
  EXPECT_EQ(Select({"list", "deliver"}), (V{1, 2, 3, 4, 5}));
  EXPECT_EQ(Select({"nothing_like_it"}), V{});
  EXPECT_EQ(Select({"native_deliver"}, true), V{1});
  EXPECT_EQ(Select({"native_deliv"}, true), V{});
  // "deliver" picks 1, 2 and 5, then the skip drops 5, whose name also contains "poll".
  EXPECT_EQ(Select({"deliver"}, false, {"poll"}), (V{1, 2}));
  EXPECT_EQ(Select({}, false, {"native", "idle"}), V{});
  EXPECT_EQ(Select({"deliver"}, true, {"native_deliver"}), V{});
  // Exactness covers skips too: only case 1 goes, and native_deliver_no_target stays.
  EXPECT_EQ(Select({}, true, {"native_deliver"}), (V{0, 2, 3, 4, 5}));
}

TEST(SelectionTest, ShardsPartitionTheSelectionInOrder) {
  std::vector<size_t> selected = {2, 3, 5, 7, 11, 13, 17};
  // Totals of 8 and 9 exceed the seven selected cases, so some shards come out empty.
  for (unsigned total = 1; total <= 9; ++total) {
    std::map<size_t, int> seen;
    for (unsigned index = 0; index < total; ++index) {
      std::vector<size_t> mine = ApplyShard(selected, {total, index, {}});
      for (size_t k = 0; k < mine.size(); ++k) {
        // For total 3 and index 1, the shard is 3 and 11, from positions 1 and 4.
        EXPECT_EQ(mine[k], selected[index + k * total]);
        ++seen[mine[k]];
      }
    }
    // The size shows that no case was missed, the counts that none ran in two shards.
    EXPECT_EQ(seen.size(), selected.size()) << total;
    for (auto [c, n] : seen) EXPECT_EQ(n, 1) << c;
  }
}

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The returned pointers lead into the map held by the lambda, so they last only as long as the
  // EnvLookup does.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(SelectionTest, ReadsShardVariables) {
  std::string error;
  std::optional<ShardSpec> s = ReadShardSpec(Env({}), error);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 1u);
  EXPECT_EQ(s->index, 0u);

  s = ReadShardSpec(Env({{"GTEST_TOTAL_SHARDS", "4"},
                         {"GTEST_SHARD_INDEX", "3"},
                         {"TEST_TOTAL_SHARDS", "9"},
                         {"TEST_SHARD_INDEX", "0"}}),
                    error);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 4u);
  EXPECT_EQ(s->index, 3u);

  s = ReadShardSpec(Env({{"TEST_TOTAL_SHARDS", "2"},
                         {"TEST_SHARD_INDEX", "1"},
                         {"TEST_SHARD_STATUS_FILE", "/x/status"}}),
                    error);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 2u);
  EXPECT_EQ(s->status_files, std::vector<std::string>{"/x/status"});

  // In turn: half a pair either way, a total of 0, an index equal to the total, a total that is no
  // number, and a negative index.
  for (auto bad : std::vector<std::map<std::string, std::string>>{
           {{"GTEST_TOTAL_SHARDS", "2"}},
           {{"GTEST_SHARD_INDEX", "0"}},
           {{"GTEST_TOTAL_SHARDS", "0"}, {"GTEST_SHARD_INDEX", "0"}},
           {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "2"}},
           {{"TEST_TOTAL_SHARDS", "x"}, {"TEST_SHARD_INDEX", "0"}},
           {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "-1"}}}) {
    error.clear();
    EXPECT_FALSE(ReadShardSpec(Env(bad), error)) << bad.begin()->first;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SelectionTest, TouchesStatusFiles) {
  TempDir dir = TempDir::CreateOwned("kit-shard-");
  ShardSpec shard;
  shard.status_files = {(dir.path() / "status").string()};
  std::string error;
  EXPECT_TRUE(TouchStatusFiles(shard, error));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "status"));
  // O_CREAT makes the file but not its parent directory, so the open fails.
  shard.status_files = {(dir.path() / "missing/status").string()};
  EXPECT_FALSE(TouchStatusFiles(shard, error));
  EXPECT_NE(error.find("missing/status"), std::string::npos);
}

}  // namespace
}  // namespace testkit
