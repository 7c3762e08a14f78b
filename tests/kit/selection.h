#pragma once
// Which cases a run takes: name filters from the command line, then the shard that
// the GoogleTest/Bazel sharding variables give this process.
// Errors: invalid sharding variables are returned as text, nothing is thrown.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "case_record.h"
#include "runner_options.h"

namespace testkit {

// Indices of the cases that the filters, --exact and --skip select, in table order.
std::vector<size_t> SelectCases(std::span<const CaseRecord> cases, const RunnerOptions& options);

struct ShardSpec {
  unsigned total = 1;
  unsigned index = 0;
  std::vector<std::string> status_files;  // to touch, announcing that sharding is understood
};

using EnvLookup = std::function<const char*(const char*)>;

// Reads GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX, or else TEST_TOTAL_SHARDS/TEST_SHARD_INDEX,
// and the status-file variables. Returns nullopt and sets `error` for invalid values.
std::optional<ShardSpec> ReadShardSpec(const EnvLookup& getenv, std::string& error);

// Keeps the k-th selected case (0-based) when k % total == index.
std::vector<size_t> ApplyShard(const std::vector<size_t>& selected, const ShardSpec& shard);

// Creates each status file if missing. Returns false and sets `error` on failure.
bool TouchStatusFiles(const ShardSpec& shard, std::string& error);

}  // namespace testkit
