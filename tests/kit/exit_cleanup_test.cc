#include "exit_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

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

// A live process of `pid`: not gone, and not a zombie waiting for its reaper.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

TEST(ExitCleanupTest, RunNowKillsEveryMemberOfARecordedGroup) {
  TempDir dir = TempDir::Create("kit-exit-");
  const std::string pid_file = (dir.path() / "pid").string();
  ChildRegistry registry;
  std::optional<Child> child;
  {
    ChildRegistry::Scope scope(registry);
    child = Spawn(Command{"/bin/sh",
                          {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file + "; wait"},
                          {},
                          {}});
  }
  pid_t member = 0;
  for (int i = 0; i < 500 && member == 0; ++i) {
    std::ifstream(pid_file) >> member;
    if (member == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(member, 0);
  exit_cleanup::RunNow();
  EXPECT_EQ(child->Wait().signal(), SIGKILL);
  bool alive = true;
  for (int i = 0; i < 200 && alive; ++i) {
    alive = Alive(member);
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive) << "the leader's child " << member << " outlived the clean-up";
  if (alive) ::kill(member, SIGKILL);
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
