#include "exit_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "child_registry.h"
#include "temp_dir.h"

namespace testkit {
namespace {

// What a second signal relies on: the groups and homes of the moment are known,
// and go at once.
TEST(ExitCleanupTest, RunNowKillsRecordedGroupsAndRemovesRecordedHomes) {
  ChildRegistry registry;
  std::optional<Child> child;
  {
    ChildRegistry::Scope scope(registry);
    child = Spawn(Command{"/bin/sleep", {"30"}, {}, {}});
  }
  TempDir home = TempDir::Create("kit-exit-");
  std::ofstream(home.path() / "file") << "x";
  const std::filesystem::path path = home.path();

  exit_cleanup::RunNow();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(child->Wait().signal(), SIGKILL);
}

TEST(ExitCleanupTest, ReleasedHomesAndReapedChildrenAreForgotten) {
  std::filesystem::path path;
  {
    TempDir home = TempDir::Create("kit-exit-");
    path = home.path();
  }
  // A directory of that name made since is not the suite's to remove.
  std::filesystem::create_directory(path);
  exit_cleanup::RunNow();
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace testkit
