// Replays every seed and every input that once broke a target, so a fault the
// fuzzers found stays fixed in the ordinary build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz_targets.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

class FuzzReplayTest : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplayTest, SeedsAndRegressionsHold) {
  const Target& target = GetParam();
  size_t replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path dir = fs::path(FUZZ_DIR) / kind / target.name;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      try {
        target.run(bytes.str());
      } catch (const FuzzFailure& failure) {
        ADD_FAILURE() << entry.path() << ": " << failure.what();
      }
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u) << "no seed corpus for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace fuzz
