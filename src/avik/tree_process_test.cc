// The built avik in a perch tree someone else prepared: symlinks where its own
// folders and files belong, and special files that would block a reader.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Adds a folder that avik must leave alone and a check that it did. Tests point links at that
// folder, run commands, and then compare it with its starting state.
class TreeTest : public ToolTest {
 protected:
  // A folder outside the tree with a file in it, old enough for any age rule.
  std::string Victim() {
    std::string dir = home() + "/victim";
    fs::create_directories(dir);
    std::ofstream(dir + "/precious") << "keep me";
    fs::last_write_time(dir + "/precious",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    return dir;
  }
  // The text shows an overwrite or a truncation, and the entry count shows anything added beside
  // the file. If the file was deleted, the stream reads as empty and the comparison fails.
  bool VictimIntact(const std::string& dir) {
    std::ifstream in(dir + "/precious");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text == "keep me" && std::distance(fs::directory_iterator(dir), {}) == 1;
  }
  // Runs avik, failing the test rather than hanging on it.
  testkit::RunResult Bounded(const std::vector<std::string>& args) {
    // The child is given five seconds. Without a result in that time the expectation fails and an
    // empty RunResult is returned, so the calling test goes on to its remaining checks.
    auto result = std::move(Start(args)).CollectFor(milliseconds(5000));
    EXPECT_TRUE(result) << args[0] << " hung";
    return result ? std::move(*result) : testkit::RunResult{};
  }
};

TEST_F(TreeTest, NoSymlinkBelowTheRootIsFollowed) {
  struct Case {
    std::string name;
    std::string link;  // under the perch, pointing at the victim (or a file in it)
    bool to_file;
    std::vector<std::vector<std::string>> commands;
  };
  // Each case replaces one path that avik uses inside a perch and lists commands to run against
  // it. Links to the folder would show files being created or removed through them, links to the
  // file would show a write through them.
  const std::vector<Case> cases = {
      {"done/", "done", false, {{"send", "p", "s"}, {"poll", "p", "--once"}, {"stop", "p"}}},
      {"tmp/", "tmp", false, {{"setup", "p"}, {"send", "p", "s"}}},
      {"ready", "ready", true, {{"setup", "p"}}},
      {"inbox/", "inbox", false, {{"send", "p", "s"}, {"poll", "p", "--once"}}},
      {"senders/s", "senders/s", true, {{"send", "p", "s"}}},
      {"claimed/", "claimed", false, {{"send", "p", "s"}, {"poll", "p", "--once"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new tree, since the commands of the one before may have left it
    // half used.
    fs::remove_all(home() + "/.qvt");
    std::string victim = Victim();
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    // A message is stored while the tree is still sound, so the later polls have something to move
    // and print.
    ASSERT_EQ(Run({"send", "p", "s"}, "before\n").status.code(), 0);
    std::string at = perch("p") + "/" + c.link;
    // The link may sit a level down, as senders/s does, and its parent folder must exist before
    // the link can be made.
    fs::create_directories(fs::path(at).parent_path());
    // Creating a symlink fails if the name is taken, and what is there may be a folder with
    // content, a file or nothing; remove_all covers all three.
    fs::remove_all(at);
    fs::create_symlink(c.to_file ? victim + "/precious" : victim, at);
    for (const auto& args : c.commands) {
      auto command = Avik(args);
      command.Input("hi\n");
      // The exit status is ignored on purpose: a command may refuse or work around the link, as
      // long as the victim stays as it was.
      testkit::Run(command);
    }
    EXPECT_TRUE(VictimIntact(victim)) << "something outside the tree was touched";
    fs::remove(at);
    fs::remove_all(victim);
  }
}

TEST_F(TreeTest, ASymlinkedPerchIsNamedAndTheRestGoesOn) {
  std::string victim = Victim();
  ASSERT_EQ(Run({"setup", "good"}).status.code(), 0);
  // With an inbox and a ready file the victim looks like a registered perch, so the symlink is
  // what sets it apart.
  fs::create_directories(victim + "/inbox");
  std::ofstream(victim + "/ready").flush();
  fs::create_symlink(victim, perch("evil"));

  // Named, the rest handled, and no success claimed for what was not.
  testkit::RunResult listed = Bounded({"list", "--all"});
  EXPECT_TRUE(Contains(listed.err, "UNREADABLE:evil")) << listed.err;
  EXPECT_TRUE(Contains(listed.err, "good")) << listed.err;
  // One unreadable perch makes the whole listing exit with 1, even though the good one was listed.
  EXPECT_EQ(listed.status.code(), 1);
  testkit::RunResult sent = Run({"send", "evil", "s"}, "hi\n");
  EXPECT_NE(sent.status.code(), 0);
  testkit::RunResult stopped = Bounded({"stop", "--all"});
  EXPECT_TRUE(Contains(stopped.err, "STOPPED:good")) << stopped.err;
  EXPECT_TRUE(Contains(stopped.err, "FAILED:evil (refusing to use " + perch("evil") +
                                        ": it is a symbolic link"))
      << stopped.err;
  // The summary line must be absent when one perch of the set could not be stopped.
  EXPECT_FALSE(Contains(stopped.err, "STOPPED:all")) << stopped.err;
  EXPECT_EQ(stopped.status.code(), 1);
  // The ready file shows that stop did not reach through the link, and the empty inbox shows that
  // send did not either.
  EXPECT_TRUE(fs::exists(victim + "/ready"));
  EXPECT_TRUE(fs::is_empty(victim + "/inbox"));
}

TEST_F(TreeTest, AFolderSomeoneElseControlsIsRefused) {
  struct Case {
    std::string name;
    std::string dir;  // relative to the home
    mode_t mode;
    uid_t owner;
    bool refused;
  };
  uid_t me = ::geteuid();
  // The third case depends on who runs the test. Root gives the perch to uid 65534 and expects a
  // refusal; for anyone else the owner is 0, and the failing chown below skips the case.
  const std::vector<Case> cases = {
      {"perch others can write", ".qvt/avikery/p", 0777, me, true},
      {"root others can write", ".qvt/avikery", 0757, me, true},
      {"perch of another user", ".qvt/avikery/p", 0700, me == 0 ? 65534u : 0u, me == 0},
      {"perch of the user's private group", ".qvt/avikery/p", 0770, me, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() + "/.qvt");
    // Setup runs before the mode or owner is changed, so the refusal that follows comes from that
    // change alone.
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    std::string dir = home() + "/" + c.dir;
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // A gid of -1 leaves the group as it is.
    if (c.owner != me && ::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) continue;
    // A group id equal to the user id is taken as the sign of a private group; elsewhere the 0770
    // case would show nothing.
    if (c.mode == 0770 && ::getegid() != me) continue;  // no private group to show
    testkit::RunResult sent = Run({"send", "p", "s"}, "hi\n");
    if (!c.refused) {
      EXPECT_EQ(sent.status.code(), 0) << sent.err;
      continue;
    }
    EXPECT_EQ(sent.status.code(), 1);
    EXPECT_TRUE(Contains(sent.err, "refusing to use " + dir)) << sent.err;
    // Root is told to run as the folder's owner, never to take the user's tree.
    EXPECT_TRUE(Contains(sent.err, c.owner == me ? "chmod 700" : me == 0 ? "run avik as that user"
                                                                          : "chown"))
        << sent.err;
    ::chmod(dir.c_str(), 0700);
    ::chown(dir.c_str(), me, static_cast<gid_t>(-1));
    // Looked at after the mode and owner are put back; the refused message must not have been
    // stored.
    EXPECT_TRUE(fs::is_empty(perch("p") + "/inbox")) << "stored into a folder it refused";
  }
}

// Whoever controls a folder on the way to the perch root can point the root at
// any folder of the user's; every folder from / down is checked as ssh's
// StrictModes checks one, and the root is never reached through a symlink.
TEST_F(TreeTest, EveryFolderOnTheWayToTheRootIsTheUsersOrRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  constexpr uid_t kOther = 65534;
  // Nested three deep so that a grandparent, a parent, the folder itself and the perch root in it
  // can each be spoiled in turn.
  const std::string qvt = home() + "/up/shared/qvt";
  struct Case {
    std::string dir;  // below the home
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool refused;
  };
  // A sticky 01777 folder passes on the way down but not as the perch root. Mode 0775 passes with
  // group 0 and is refused with group 65534, so the group decides there, not the mode alone.
  const std::vector<Case> cases = {
      {"up", 0755, kOther, 0, true},
      {"up/shared", 0755, kOther, 0, true},
      {"up/shared/qvt", 0700, kOther, 0, true},
      {"up/shared/qvt/avikery", 0700, kOther, 0, true},
      {"up/shared", 0777, 0, 0, true},
      {"up/shared", 0775, 0, kOther, true},     // another group can write
      {"up/shared/qvt", 0722, 0, 0, true},
      {"up/shared", 01777, 0, 0, false},        // sticky, as /tmp
      {"up/shared/qvt", 01777, 0, 0, false},
      {"up/shared/qvt/avikery", 01777, 0, 0, true},  // the root is the user's alone
      {"up/shared", 0775, 0, 0, false},         // root's private group
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " mode " + std::to_string(c.mode) + " uid " + std::to_string(c.owner) +
                 " gid " + std::to_string(c.group));
    fs::remove_all(home() + "/up");
    fs::create_directories(qvt);
    // Sets QVT_HOME to the nested folder in place of the fixture's own. All commands get the same
    // input, though it is there for send.
    auto at = [&](std::vector<std::string> args) {
      testkit::Command command = Avik(args);
      command.Env("QVT_HOME", qvt).Input("hi\n");
      return testkit::Run(command);
    };
    // Setup has to succeed while the folders are still in order, which ties any later refusal to
    // the one folder changed next.
    ASSERT_EQ(at({"setup", "p"}).status.code(), 0);
    const std::string dir = home() + "/" + c.dir;
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // Listing, sending, setting up and stopping are each tried, so a check present in some
    // commands but not in others would show. In the accepted cases all four must exit with 0.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list", "--all"}, {"send", "p", "s"}, {"setup", "q"}, {"stop", "--all"}}) {
      testkit::RunResult result = at(args);
      if (!c.refused) {
        EXPECT_EQ(result.status.code(), 0) << args[0] << ": " << result.err;
        continue;
      }
      EXPECT_EQ(result.status.code(), 1) << args[0];
      // The message must begin with the perch root, name the folder at fault and have its first
      // line break as its last character, so it is exactly one line.
      EXPECT_TRUE(result.err.starts_with("avik: refusing to use " + qvt + "/avikery: ") &&
                  Contains(result.err, dir) && result.err.find('\n') == result.err.size() - 1)
          << args[0] << ": " << result.err;
    }
    if (c.refused) {
      // These two files would tell of a stop or a setup that went ahead in spite of the error
      // exit. Accepted cases skip them, because there both commands really run.
      EXPECT_TRUE(fs::exists(qvt + "/avikery/p/ready")) << "stopped through a refused folder";
      EXPECT_FALSE(fs::exists(qvt + "/avikery/q")) << "set up through a refused folder";
    }
  }
}

TEST_F(TreeTest, TheRootIsNeverASymlinkAndLinksCountOnlyInTrustedFolders) {
  // The victim holds a perch of its own, as someone's real tree would.
  std::string victim = Victim();
  // The ready file and the printed message give stop and poll something to remove if they were to
  // follow the link.
  fs::create_directories(victim + "/v/inbox");
  fs::create_directories(victim + "/v/done");
  std::ofstream(victim + "/v/ready") << "token";
  std::ofstream(victim + "/v/done/printed") << "x";
  const std::string qvt = home() + "/qvt";
  fs::create_directories(qvt);
  // Here the perch root itself is the link, not a folder above it or a perch below it.
  fs::create_symlink(victim, qvt + "/avikery");
  auto at = [&](const std::string& where, std::vector<std::string> args) {
    testkit::Command command = Avik(args);
    command.Env("QVT_HOME", where);
    return testkit::Run(command);
  };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"stop", "--all"}, {"setup", "p"}, {"list", "--all"}, {"poll", "v", "--once"}}) {
    testkit::RunResult result = at(qvt, args);
    EXPECT_EQ(result.status.code(), 1) << args[0];
    // Compared whole, so the refusal must be the only thing on stderr, and the same for all four
    // commands.
    EXPECT_EQ(result.err, "avik: refusing to use " + qvt +
                              "/avikery: it is a symbolic link, which avik does not follow "
                              "there; make it a folder of your own\n")
        << args[0];
  }
  EXPECT_TRUE(fs::exists(victim + "/v/ready") && fs::exists(victim + "/v/done/printed"));
  // A setup that followed the link would have made its perch here.
  EXPECT_FALSE(fs::exists(victim + "/p"));

  // A link in a folder only the user controls is the user's own choice.
  fs::create_directories(home() + "/real");
  fs::create_symlink(home() + "/real", home() + "/link");
  // The qvt folder does not exist yet, so setup has to create it by going through the link.
  EXPECT_EQ(at(home() + "/link/qvt", {"setup", "p"}).status.code(), 0);
  // The perch is looked up by the real path, which shows where it landed.
  EXPECT_TRUE(fs::exists(home() + "/real/qvt/avikery/p/ready"));
}

// The host's folder for live ids is reached as the perch root is: another user
// who controls a folder on the way cannot have the rewrite land in a folder of
// their choosing, while a link the user made is followed.
TEST_F(TreeTest, TheHostsFolderIsReachedAsThePerchRootIs) {
  ASSERT_EQ(Run({"setup", "me"}).status.code(), 0);
  const std::string open = home() + "/open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  struct Case {
    std::string name;
    std::string user_home;
    std::string link_to;  // what $HOME/.claude links to; none when empty
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a link into a folder others can write", home() + "/h1", open + "/claude", true},
      {"a home inside such a folder", open + "/h2", "", true},
      {"a link of the user's own", home() + "/h3", home() + "/dotfiles/claude", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.user_home);
    const std::string claude = c.user_home + "/.claude";
    if (!c.link_to.empty()) {
      fs::create_directories(c.link_to);
      fs::create_symlink(c.link_to, claude);
    }
    const std::string lands = (c.link_to.empty() ? claude : c.link_to) + "/LIVE_AGENT_IDS.json";
    testkit::Command command = Avik({"live", "commune", "me"});
    command.Env("HOME", c.user_home).Input("hi");
    testkit::RunResult commune = testkit::Run(command);
    EXPECT_EQ(commune.status.code(), 0) << commune.err;
    if (c.refused) {
      EXPECT_TRUE(
          Contains(commune.err, "LIVE_AGENT_IDS.json not updated: refusing to use " + claude))
          << commune.err;
      EXPECT_FALSE(fs::exists(lands));
    } else {
      EXPECT_FALSE(Contains(commune.err, "not updated")) << commune.err;
      EXPECT_TRUE(fs::exists(lands));
    }
  }
}

// Puts FIFOs where avik expects regular files. Opening a FIFO for reading normally blocks until a
// writer comes, and none ever does here, so a careless open would use up the time limit in
// Bounded.
TEST_F(TreeTest, NoSpecialFileHangsACommand) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  ASSERT_EQ(Run({"setup", "q"}).status.code(), 0);
  ASSERT_EQ(Run({"send", "p", "s"}, "real\n").status.code(), 0);
  ASSERT_EQ(::mkfifo((perch("p") + "/inbox/00000000000000000001.1.fifo").c_str(), 0600), 0);
  // mkfifo fails on a name that exists, so the record written by setup goes first.
  ASSERT_EQ(::unlink((perch("q") + "/info.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((perch("q") + "/info.json").c_str(), 0600), 0);
  fs::create_directories(home() + "/.claude");
  ASSERT_EQ(::mkfifo((home() + "/.claude/LIVE_AGENT_IDS.json").c_str(), 0600), 0);

  // The FIFO in the inbox is reported, and the real message beside it is still printed.
  testkit::RunResult polled = Bounded({"poll", "p", "--once"});
  EXPECT_EQ(polled.out, "__REPLY_TO__:s\nreal\n");
  EXPECT_TRUE(Contains(polled.err, "not a regular file")) << polled.err;
  testkit::RunResult listed = Bounded({"list", "--all"});
  EXPECT_TRUE(Contains(listed.err, "UNREADABLE:q")) << listed.err;
  // For these two commands the only demand is that they end within the time limit; their output
  // and status are not looked at.
  Bounded({"session-resume"});
  Bounded({"live", "psyche-download", "p"});

  // The poll's own lock file: refused before any wait, so nothing hangs unstoppable.
  ASSERT_EQ(::mkfifo((perch("q") + "/polling").c_str(), 0600), 0);
  // With and without --setup the poll must give the same single error line and exit with 1.
  for (const std::vector<std::string>& poll :
       {std::vector<std::string>{"poll", "q"}, std::vector<std::string>{"poll", "q", "--setup"}}) {
    testkit::RunResult refused = Bounded(poll);
    EXPECT_EQ(refused.status.code(), 1) << refused.err;
    EXPECT_EQ(refused.err, "avik: " + perch("q") + "/polling is not a regular file\n");
  }
}

}  // namespace
}  // namespace avik
