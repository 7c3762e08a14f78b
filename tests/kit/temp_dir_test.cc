/*
 * Checks TempDir against the real file system: unique creation, removal at the end of scope,
 * transfer by move, and the sweep of folders whose owner process has ended. Each test copies the
 * paths it needs before the owner goes, because existence afterwards is what shows who removed
 * what. The sweep test also points TMPDIR at a base folder of its own while CreateOwned() runs,
 * and puts the old value back after it.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, NewUniqueDirectoryRemovedWithItsContents) {
  fs::path first_path;
  {
    TempDir first = TempDir::Create("kit-temp-");
    TempDir second = TempDir::Create("kit-temp-");
    first_path = first.path();
    EXPECT_TRUE(first_path.is_absolute());
    EXPECT_TRUE(fs::is_directory(first_path));
    EXPECT_EQ(first_path.filename().string().rfind("kit-temp-", 0), 0u);
    EXPECT_NE(first_path, second.path());
    EXPECT_TRUE(fs::is_empty(first_path));
    // The nested folder and file make the directory non-empty, so its removal has to be recursive.
    fs::create_directories(first_path / ".claude/deep");
    std::ofstream(first_path / ".claude/deep/file") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
}

TEST(TempDirTest, MovesHandOverOwnership) {
  TempDir a = TempDir::Create("kit-temp-");
  TempDir b = TempDir::Create("kit-temp-");
  fs::path a_path = a.path();
  fs::path b_path = b.path();
  TempDir c = std::move(a);
  EXPECT_EQ(c.path(), a_path);
  b = std::move(c);  // b's own directory goes, a's lives on in b
  EXPECT_FALSE(fs::exists(b_path));
  EXPECT_TRUE(fs::exists(a_path));
  { TempDir gone = std::move(b); }
  EXPECT_FALSE(fs::exists(a_path));
}

TEST(TempDirTest, OwnedFoldersOfGoneOwnersAreSweptOnce) {
  // A process killed outright leaves its folder; the next one of the prefix takes it.
  TempDir base = TempDir::Create("kit-sweep-");
  // The child exits at once and is reaped, which yields a process id that has just stopped
  // existing. Left unreaped, it would remain a zombie that still holds its id.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string prefix = "kit-owned-";
  const fs::path abandoned = base.path() / (prefix + std::to_string(gone) + "-abc123");
  // The parent of the test process is still running, so a folder with its id stands for a living
  // owner.
  const fs::path alive = base.path() / (prefix + std::to_string(::getppid()) + "-abc123");
  const fs::path not_a_pid = base.path() / (prefix + "x1-abc123");
  for (const fs::path& dir : {abandoned, alive, not_a_pid}) {
    fs::create_directories(dir / "home");
    std::ofstream(dir / "home" / "file") << "x";
  }
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because setenv() may invalidate the pointer that getenv() returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  {
    TempDir owned = TempDir::CreateOwned(prefix);
    EXPECT_EQ(owned.path().filename().string().rfind(prefix + std::to_string(::getpid()) + "-", 0),
              0u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(not_a_pid));
  }
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace testkit
