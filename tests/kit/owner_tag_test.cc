// Which leftovers of runs a later process sweeps, folders and cgroups alike: only
// those whose owner it can see is gone. A pid from another pid namespace (a
// container sharing /tmp) tells it nothing, so what it names stays.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cgroup.h"
#include "temp_dir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

struct Owners {
  std::string own, other;  // pid namespaces
  std::string dead, alive;  // pids
};

// Empty when this system does not say which pid namespace a process is in, or
// cannot start a process to be gone.
std::optional<Owners> MakeOwners() {
  struct stat ns;
  if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  if (gone < 0) return std::nullopt;
  ::waitpid(gone, nullptr, 0);
  return Owners{std::to_string(ns.st_ino), std::to_string(ns.st_ino + 1), std::to_string(gone),
                std::to_string(::getppid())};
}

TEST(OwnerTagTest, OnlyFoldersOfOwnersSeenGoneInThisPidNamespaceAreSwept) {
  const std::optional<Owners> o = MakeOwners();
  if (!o) GTEST_SKIP() << "no /proc/self/ns/pid";
  const std::string &own = o->own, &other = o->other, &dead = o->dead, &alive = o->alive;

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

TEST(OwnerTagTest, OnlyCgroupsOfRunsSeenGoneInThisPidNamespaceAreRemoved) {
  const std::optional<Owners> o = MakeOwners();
  if (!o) GTEST_SKIP() << "no /proc/self/ns/pid";
  std::string why_not;
  const std::optional<fs::path> parent = UsableCgroupParent(why_not);
  if (!parent) GTEST_SKIP() << why_not;
  const struct {
    std::string rest;
    bool removed;
  } rows[] = {
      {o->dead + "-" + o->own + "-7", true},
      {o->dead + "-7", true},
      {o->dead + "-" + o->other + "-7", false},
      {o->alive + "-" + o->own + "-7", false},
  };
  for (const auto& row : rows) ASSERT_EQ(::mkdir((*parent / ("native_avik-" + row.rest)).c_str(), 0755), 0);
  EXPECT_TRUE(UsableCgroupParent(why_not)) << why_not;
  for (const auto& row : rows) {
    const fs::path path = *parent / ("native_avik-" + row.rest);
    EXPECT_EQ(fs::exists(path), !row.removed) << row.rest;
    ::rmdir(path.c_str());
  }
}

}  // namespace
}  // namespace testkit
