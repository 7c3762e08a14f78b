// Which owned folders a later process sweeps: only those whose owner it can see
// is gone. A pid from another pid namespace (a container sharing /tmp) tells it
// nothing, so that folder stays.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDirOwnerTest, OnlyFoldersOfOwnersSeenGoneInThisPidNamespaceAreSwept) {
  struct stat ns;
  if (::stat("/proc/self/ns/pid", &ns) != 0) GTEST_SKIP() << "no /proc/self/ns/pid";
  const std::string own = std::to_string(ns.st_ino);
  const std::string other = std::to_string(ns.st_ino + 1);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(::getppid());

  TempDir base = TempDir::Create("kit-owner-");
  const std::string prefix = "kit-owner-ns-";
  const struct {
    std::string rest;
    bool swept;
  } rows[] = {
      {dead + "-" + own + "-Ab12Cd", true},      // its owner gone, here
      {dead + "-Ab12Cd", true},                  // named by an older run: as it was
      {dead + "-" + other + "-Ab12Cd", false},   // a pid of another namespace
      {alive + "-" + own + "-Ab12Cd", false},    // its owner alive
      {dead + "-x" + own + "-Ab12Cd", false},    // not a namespace
      {dead + "--Ab12Cd", false},
  };
  for (const auto& row : rows) {
    fs::create_directories(base.path() / (prefix + row.rest) / "home");
    std::ofstream(base.path() / (prefix + row.rest) / "home" / "file") << "x";
  }
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  {
    TempDir owned = TempDir::CreateOwned(prefix);
    EXPECT_TRUE(owned.path().filename().string().starts_with(
        prefix + std::to_string(::getpid()) + "-" + own + "-"))
        << owned.path();
    for (const auto& row : rows) {
      EXPECT_EQ(fs::exists(base.path() / (prefix + row.rest)), !row.swept) << row.rest;
    }
  }
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace testkit
