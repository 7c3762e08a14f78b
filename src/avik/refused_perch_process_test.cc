// The built avik over many perches, one of which it must refuse: the others are
// still listed or stopped, the refused one is named on its own line, and the
// command never says it did all it was asked.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_home.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;

class RefusedPerchTest : public ToolTest {
 protected:
  // `count` registered perches p0000.. of this test's process, in session "s";
  // the one at `refused` can be written by anyone, which every user's avik refuses.
  void Seed(size_t count, size_t refused) {
    for (size_t i = 0; i < count; ++i) {
      std::string id = Id(i);
      fs::create_directories(perch(id) + "/inbox");
      std::ofstream(perch(id) + "/ready") << "t";
      std::ofstream(perch(id) + "/info.json") << TestHome::Record(id, ::getpid(), "s");
    }
    ASSERT_EQ(::chmod(perch(Id(refused)).c_str(), 0777), 0);
  }
  static std::string Id(size_t i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04zu", i);
    return id;
  }
  static size_t CountLines(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(start);
    return n;
  }
};

// Past 1,000 perches the listing splits across two threads; a refusal in either
// half is the refused perch's line, not the end of the process.
TEST_F(RefusedPerchTest, ListNamesTheRefusedPerchAndListsEveryOther) {
  for (size_t count : {12u, 1200u}) {
    SCOPED_TRACE(count);
    fs::remove_all(home() + "/.qvt");
    const size_t refused = count * 3 / 4;
    Seed(count, refused);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", "--all", "--verbose"}, {"list", "--verbose"}, {"list", "--all"}, {"list"}}) {
      SCOPED_TRACE(args.size());
      testkit::RunResult listed = Run(args);
      EXPECT_EQ(listed.status.code(), 1) << listed.err.substr(0, 2000);
      EXPECT_EQ(CountLines(listed.err, "ACTIVE:"), count - 1);
      EXPECT_EQ(CountLines(listed.err, "FAILED:"), 1u);
      EXPECT_TRUE(Contains(listed.err, "FAILED:" + Id(refused) + " (refusing to use " +
                                           perch(Id(refused)) + ": others can write to it"))
          << listed.err.substr(0, 2000);
    }
  }
}

// A session resumed polls what this prints: never a perch every poll refuses,
// on a record others may have written.
TEST_F(RefusedPerchTest, SessionResumeNamesTheRefusedPerchAndResumesEveryOther) {
  Seed(3, 1);
  testkit::RunResult resumed = Run({"session-resume", "--session", "s"});
  EXPECT_EQ(resumed.status.code(), 1);
  EXPECT_EQ(resumed.out, "p0000\np0002\n");
  EXPECT_TRUE(Contains(
      resumed.err, "FAILED:p0001 (refusing to use " + perch("p0001") + ": others can write to it"))
      << resumed.err;
}

TEST_F(RefusedPerchTest, StopAllAndCleanupNeverReportAllDone) {
  struct Case {
    std::vector<std::string> args;
    std::string all_done;  // the line that claims every perch
  };
  for (const Case& c : {Case{{"stop", "--all"}, "STOPPED:all"},
                        Case{{"cleanup-session", "--session", "s"}, "CLEANED:s"}}) {
    SCOPED_TRACE(c.args[0]);
    fs::remove_all(home() + "/.qvt");
    Seed(3, 1);
    testkit::RunResult result = Run(c.args);
    EXPECT_EQ(result.status.code(), 1) << result.err;
    EXPECT_TRUE(Contains(result.err, "STOPPED:p0000\n") && Contains(result.err, "STOPPED:p0002\n"))
        << result.err;
    EXPECT_TRUE(Contains(result.err, "FAILED:p0001 (refusing to use ")) << result.err;
    EXPECT_FALSE(Contains(result.err, c.all_done)) << result.err;
    EXPECT_TRUE(fs::exists(perch("p0001") + "/ready"));
    EXPECT_FALSE(fs::exists(perch("p0000") + "/ready"));
  }
}

TEST_F(RefusedPerchTest, RebootTakesBackAStoppedPerchButMakesNoNewOne) {
  testkit::RunResult typo = Run({"reboot", "typo"});
  EXPECT_EQ(typo.status.code(), 1);
  EXPECT_TRUE(typo.err.starts_with("NO_PERCH:typo (")) << typo.err;
  EXPECT_FALSE(fs::exists(perch("typo")));
  ASSERT_EQ(Run({"setup", "typo2"}).status.code(), 0);
  EXPECT_EQ(Run({"reboot", "typo"}).status.code(), 1) << "a root that exists changes nothing";
  EXPECT_FALSE(fs::exists(perch("typo")));

  ASSERT_EQ(Run({"stop", "typo2"}).status.code(), 0);
  testkit::RunResult back = Run({"reboot", "typo2"});
  EXPECT_EQ(back.status.code(), 0) << back.err;
  EXPECT_TRUE(Contains(back.err, "REBOOTED:typo2"));
  EXPECT_TRUE(fs::exists(perch("typo2") + "/ready"));
}

}  // namespace
}  // namespace avik
