/*
 * Narrows a table of cases down to the ones this process runs. SelectCases yields indices into the
 * table, ReadShardSpec turns environment variables into a ShardSpec, and ApplyShard thins such an
 * index list by that spec. TouchStatusFiles creates the files whose paths ReadShardSpec gathered.
 * No state is kept between calls.
 */
#include "selection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace testkit {
namespace {

bool Matches(std::string_view name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

bool MatchesAny(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  for (const std::string& p : patterns) {
    if (Matches(name, p, exact)) return true;
  }
  return false;
}

// The whole text must be a number: from_chars accepts no leading space or sign here and reports
// overflow in ec, while the ptr check turns away a tail, as in "4x".
bool ParseCount(const char* text, unsigned& value) {
  std::string_view s(text);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::vector<size_t> SelectCases(std::span<const CaseRecord> cases, const RunnerOptions& options) {
  std::vector<size_t> selected;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string_view name = cases[i].name;
    // An empty filter list lets every name through. Skips are tested afterwards, so a skip wins
    // over a filter.
    if (!options.filters.empty() && !MatchesAny(name, options.filters, options.exact)) continue;
    if (MatchesAny(name, options.skips, options.exact)) continue;
    selected.push_back(i);
  }
  return selected;
}

std::optional<ShardSpec> ReadShardSpec(const EnvLookup& getenv, std::string& error) {
  ShardSpec shard;
  for (const char* name : {"GTEST_SHARD_STATUS_FILE", "TEST_SHARD_STATUS_FILE"}) {
    if (const char* path = getenv(name); path != nullptr && *path != '\0') {
      shard.status_files.emplace_back(path);
    }
  }
  // One GTEST_ variable is enough to choose that pair, so the two families never mix, even if the
  // TEST_ pair is complete.
  const char* prefix =
      getenv("GTEST_TOTAL_SHARDS") || getenv("GTEST_SHARD_INDEX") ? "GTEST_" : "TEST_";
  std::string total_name = std::string(prefix) + "TOTAL_SHARDS";
  std::string index_name = std::string(prefix) + "SHARD_INDEX";
  const char* total = getenv(total_name.c_str());
  const char* index = getenv(index_name.c_str());
  if (total == nullptr && index == nullptr) return shard;
  if (total == nullptr || index == nullptr) {
    error = (total == nullptr ? index_name + " is set without " + total_name
                              : total_name + " is set without " + index_name);
    return std::nullopt;
  }
  if (!ParseCount(total, shard.total) || shard.total == 0) {
    error = "invalid " + total_name + " '" + total + "': expected a positive number";
    return std::nullopt;
  }
  // The total has to be parsed first, since it bounds the index.
  if (!ParseCount(index, shard.index) || shard.index >= shard.total) {
    error = "invalid " + index_name + " '" + index + "': expected a number below " +
            std::to_string(shard.total);
    return std::nullopt;
  }
  return shard;
}

std::vector<size_t> ApplyShard(const std::vector<size_t>& selected, const ShardSpec& shard) {
  std::vector<size_t> mine;
  // With index 1 of 3 and seven selected cases, positions 1 and 4 are kept. A total of 0 would
  // never advance; ReadShardSpec refuses it.
  for (size_t k = shard.index; k < selected.size(); k += shard.total) mine.push_back(selected[k]);
  return mine;
}

bool TouchStatusFiles(const ShardSpec& shard, std::string& error) {
  for (const std::string& path : shard.status_files) {
    // Without O_TRUNC, an existing file keeps its contents.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot touch shard status file " + path + ": " + std::strerror(errno);
      return false;
    }
    ::close(fd);
  }
  return true;
}

}  // namespace testkit
