#include "avik_storm.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace storm {
namespace {

// A tool that says SENT and keeps nothing: whatever a round sends is lost.
TEST(AvikStormTest, ASendThatSaysSentAndKeepsNothingIsALossWhenTheRoundWaitedForIt) {
  testkit::TempDir dir = testkit::TempDir::CreateOwned("avik-storm-test-");
  const std::filesystem::path tool = dir.path() / "avik";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "if [ \"$1\" = send ]; then cat >/dev/null; echo \"SENT:$2\"; fi\n"
                         "exit 0\n";
  ::chmod(tool.c_str(), 0700);
  AvikStormConfig config{tool, {}};
  // settle: the round waits for the send itself, rather than finding it ended.
  std::optional<Failure> failure = RunAvikRound(config, 1, {"send alice lines 40 1 0", "settle"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->invariant, "loss") << failure->detail;
}

}  // namespace
}  // namespace storm
