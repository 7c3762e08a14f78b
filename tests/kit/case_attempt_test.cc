// What a case leaves that cannot be removed fails it, each named the same way:
// "cannot remove <path>: <reason>". A mount inside holds a folder or a cgroup,
// as a nested container tool's would.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cgroup.h"
#include "check.h"
#include "child_process.h"
#include "containment.h"
#include "run_table_test_support.h"
#include "temp_dir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// What the case holds, for the test to let go of.
fs::path held;
std::string why_not_held;

bool HoldWithAMount(const fs::path& dir) {
  if (::mkdir((dir / "held").c_str(), 0755) != 0 ||
      ::mount("tmpfs", (dir / "held").c_str(), "tmpfs", 0, "size=4k") != 0) {
    why_not_held = std::string("cannot mount inside ") + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  held = dir;
  return true;
}

void HoldsItsSandboxFolder() {
  TempDir sandbox = TempDir::CreateOwned("kit-case-attempt-");
  HoldWithAMount(sandbox.path());
}

// The tool finds its own cgroup, as a nested runner would, and makes one inside.
void HoldsItsCgroup() {
  Command find_own;
  find_own.program = "/bin/sh";
  find_own.Arg("-c").Arg(
      "m=$(awk '{for (i = 7; i < NF; i++) if ($i == \"-\") { if ($(i+1) == \"cgroup2\") print $5; break }}'"
      " /proc/self/mountinfo | head -n 1); echo \"$m$(sed -n 's/^0:://p' /proc/self/cgroup)\"");
  const RunResult r = Run(find_own);
  const std::string cgroup = r.out.substr(0, r.out.find('\n'));
  if (!cgroup.starts_with("/") || cgroup.ends_with("/")) {
    why_not_held = "the tool is in no cgroup of its own: '" + r.out + "' " + r.err;
    return;
  }
  HoldWithAMount(cgroup);
}

void LetGo() {
  if (held.empty()) return;
  ::umount2((held / "held").c_str(), MNT_DETACH);
  ::rmdir((held / "held").c_str());
  ::rmdir(held.c_str());  // the cgroup; the folder's removal is tried again below
  std::error_code ignored;
  fs::remove_all(held, ignored);
}

struct HeldRow {
  const char* name;
  void (*function)();
  bool needs_cgroup;
};

TEST(CaseAttemptTest, FolderOrCgroupThatCannotBeRemovedFailsTheCaseNamingIt) {
  std::string why_not;
  const std::optional<fs::path> parent = UsableCgroupParent(why_not);
  const HeldRow rows[] = {
      {"a sandbox folder", &HoldsItsSandboxFolder, false},
      {"a cgroup", &HoldsItsCgroup, true},
  };
  for (const HeldRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_cgroup && !parent) {
      std::cerr << "skipped: " << row.name << ": " << why_not << '\n';
      continue;
    }
    held.clear();
    why_not_held.clear();
    const CaseRecord cases[] = {{"a_holds_what_it_made", row.function, "f.cpp", 1}};
    Containment containment;
    containment.cgroup_parent = row.needs_cgroup ? parent : std::nullopt;
    std::ostringstream out, err;
    RunnerIo io{OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), false,
                [](const char*) -> const char* { return nullptr; }};
    io.containment = &containment;
    const std::vector<std::string> args = {"/build/native_avik"};
    const int status = RunCasesWith(args, cases, io);
    const fs::path path = held;
    LetGo();
    if (path.empty()) {
      EXPECT_FALSE(why_not_held.empty()) << out.str() << err.str();
      std::cerr << "skipped: " << row.name << ": " << why_not_held << '\n';
      continue;
    }
    EXPECT_EQ(status, 1) << out.str() << err.str();
    EXPECT_TRUE(Contains(out.str(), "test a_holds_what_it_made ... FAILED")) << out.str();
    EXPECT_TRUE(Contains(out.str(), "\ncannot remove " + path.string() +
                                        ": Device or resource busy\n"))
        << out.str();
    EXPECT_FALSE(fs::exists(path));
  }
}


// A folder held only for a moment after its case ended (by another case's mount,
// say) is tried again for a while, and goes: the case passes.
std::thread letting_go;

void HoldsItsSandboxForAMoment() {
  TempDir sandbox = TempDir::CreateOwned("kit-case-attempt-");
  if (!HoldWithAMount(sandbox.path())) return;
  letting_go = std::thread([dir = sandbox.path()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ::umount2((dir / "held").c_str(), MNT_DETACH);
  });
}

TEST(CaseAttemptTest, FolderHeldForAMomentIsRemovedOnALaterTry) {
  held.clear();
  why_not_held.clear();
  const CaseRecord cases[] = {{"a_holds_for_a_moment", &HoldsItsSandboxForAMoment, "f.cpp", 1}};
  const TableRun o = RunTableWith({}, cases);
  if (letting_go.joinable()) letting_go.join();
  const fs::path path = held;
  LetGo();
  if (path.empty()) GTEST_SKIP() << why_not_held;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_FALSE(fs::exists(path));
}


// A folder its case could not remove is tried again when the run ends: one freed
// meanwhile goes without a word, one still held fails the run, named with its
// control bytes escaped, on stderr under JSON too.
std::chrono::milliseconds g_hold_for{0};  // 0: until the test lets go

void HoldsAHostileFolder() {
  TempDir sandbox = TempDir::CreateOwned("kit-case-attempt-\x1b[2J-");
  if (!HoldWithAMount(sandbox.path()) || g_hold_for.count() == 0) return;
  letting_go = std::thread([dir = sandbox.path()] {
    std::this_thread::sleep_for(g_hold_for);
    ::umount2((dir / "held").c_str(), MNT_DETACH);
  });
}

void TakesASecond() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(CaseAttemptTest, FolderLeftByItsCaseIsTriedAgainAtTheRunsEnd) {
  const struct {
    const char* name;
    std::chrono::milliseconds hold_for;
    std::vector<std::string> args;
    bool held_to_end;
  } rows[] = {
      {"freed while the next case runs", std::chrono::milliseconds(400), {}, false},
      {"held to the end, under JSON", std::chrono::milliseconds(0), {"--format", "json"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    held.clear();
    why_not_held.clear();
    g_hold_for = row.hold_for;
    const CaseRecord cases[] = {{"a_holds", &HoldsAHostileFolder, "f.cpp", 1},
                                {"b_takes_a_second", &TakesASecond, "f.cpp", 2}};
    std::vector<std::string> args = {"--test-threads", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const TableRun o = RunTableWith(args, cases);
    if (letting_go.joinable()) letting_go.join();
    const fs::path path = held;
    const bool left = fs::exists(path);
    LetGo();
    if (path.empty()) GTEST_SKIP() << why_not_held;
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(left, row.held_to_end) << o.out << o.err;
    EXPECT_EQ(Contains(o.err, "error: cannot remove " + path.parent_path().string() +
                                  "/kit-case-attempt-\\u{1b}[2J-"),
              row.held_to_end)
        << o.err;
    EXPECT_FALSE(Contains(o.err, "\x1b")) << o.err;
  }
}

}  // namespace
}  // namespace testkit
