// The built avik beside processes frozen while they hold a lock (SIGSTOP, Ctrl-Z,
// a cgroup freezer): no command waits on them for good, and stop, a newer
// registration or a removed perch still end a poll that cannot claim.
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "frozen_holder.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FrozenTest : public ToolTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    ASSERT_EQ(Run({"send", "p", "s"}, "waiting\n").status.code(), 0);
  }
};

TEST_F(FrozenTest, NoCommandWaitsForAFrozenLockHolder) {
  fs::create_directories(home() + "/.claude");
  struct Case {
    std::string locked;  // what the frozen process holds
    std::vector<std::string> command;
    std::string out;                // in stdout
    std::vector<std::string> said;  // in stderr
  } cases[] = {
      {perch("p"), {"list", "--all", "--verbose"}, "", {"ACTIVE:p pending=1", "is locked"}},
      {perch("p"), {"live", "psyche-download", "p"}, "waiting", {"is locked by a poll"}},
      {home() + "/.claude", {"live", "psyche-download", "p"}, "waiting", {"cannot lock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " with " + c.locked + " held");
    FrozenHolder holder(c.locked, FrozenHolder::Hold::kExclusive);
    ASSERT_TRUE(holder.held());
    auto result = std::move(Start(c.command)).CollectFor(milliseconds(6000));
    ASSERT_TRUE(result) << "waited for the frozen holder";
    EXPECT_EQ(result->status.code(), 0) << result->err;
    EXPECT_TRUE(Contains(result->out, c.out)) << result->out;
    for (const std::string& said : c.said) EXPECT_TRUE(Contains(result->err, said)) << result->err;
  }
}

TEST_F(FrozenTest, APollThatCannotClaimStillEndsOnStopNewerRegistrationOrRemoval) {
  FrozenHolder holder(perch("p"), FrozenHolder::Hold::kExclusive);
  ASSERT_TRUE(holder.held());
  struct Case {
    std::function<void()> end;
    std::string said;
    int code;
  } cases[] = {
      {[&] { Run({"stop", "p"}); }, "STOPPED:p", 0},
      {[&] { Run({"setup", "p"}); }, "SUPERSEDED:p", 1},
      {[&] { fs::remove_all(perch("p")); }, "GONE:p", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    for (bool once : {true, false}) {
      ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
      testkit::Child poll = Start(once ? std::vector<std::string>{"poll", "p", "--once"}
                                       : std::vector<std::string>{"poll", "p"});
      std::this_thread::sleep_for(milliseconds(300));
      ASSERT_FALSE(poll.TryWait()) << "a poll printed or ended while the perch was locked";
      c.end();
      auto ended = std::move(poll).CollectFor(milliseconds(4000));
      ASSERT_TRUE(ended) << "the poll waited for the lock for good";
      EXPECT_EQ(ended->status.code(), c.code) << ended->err;
      EXPECT_TRUE(Contains(ended->err, c.said)) << ended->err;
      EXPECT_EQ(ended->out, "");
      if (c.said == "GONE:p") break;  // the removed perch took its message along
    }
  }
}

TEST_F(FrozenTest, OnceTheHolderIsGoneTheWaitingPollDelivers) {
  FrozenHolder holder(perch("p"), FrozenHolder::Hold::kExclusive);
  ASSERT_TRUE(holder.held());
  testkit::Child poll = Start({"poll", "p", "--once"});
  std::this_thread::sleep_for(milliseconds(300));
  holder.Release();
  auto ended = std::move(poll).CollectFor(milliseconds(4000));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status.code(), 0) << ended->err;
  EXPECT_EQ(ended->out, "__REPLY_TO__:s\nwaiting\n");
}

TEST_F(FrozenTest, AListingFrozenWhileTestingThePollLockHoldsNoPoll) {
  // `list` takes the lock on `polling` exclusively for a moment to see whether a
  // poll holds it shared.
  std::ofstream(perch("p") + "/polling").flush();
  FrozenHolder holder(perch("p") + "/polling", FrozenHolder::Hold::kExclusive);
  ASSERT_TRUE(holder.held());
  testkit::Child poll = Start({"poll", "p"});
  testkit::Fd out = poll.TakeStdout();
  EXPECT_EQ(ReadWithin(out, 23, milliseconds(4000)), "__REPLY_TO__:s\nwaiting\n");
  // Once the listing is gone, the poll takes its lock and shows as waiting.
  holder.Release();
  WaitUntilPolling("p");
  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  auto ended = std::move(poll).CollectFor(milliseconds(4000));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status.code(), 0) << ended->err;
}

}  // namespace
}  // namespace avik
