// The built avik's command line: hostile ids, misuse, help and the live group.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "text.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;

// Every path under the home with its size, to show that nothing changed.
std::map<std::string, uintmax_t> Snapshot(const std::string& root) {
  // The map is keyed by path, so two snapshots compare equal only when the same entries exist with
  // the same sizes. Folders and other entries that are not regular files count as 0: a new or
  // removed folder still shows through its key.
  std::map<std::string, uintmax_t> entries;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    entries[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return entries;
}

bool Contains(const std::string& text, const std::string& token) {
  return text.find(token) != std::string::npos;
}

class CliTest : public ToolTest {};

TEST_F(CliTest, HostileIdsAreRefusedAndNothingIsTouched) {
  // The registered perch and its stored message give the snapshot something to lose: a command
  // that stopped the perch or took the message would show as a difference.
  ASSERT_EQ(Run({"setup", "good"}).status.code(), 0);
  ASSERT_EQ(Run({"deliver", "good", "peer"}, "hi\n").status.code(), 0);
  // Gives a climbing id somewhere real to land. Perches live in .qvt/avikery under the home, so
  // "../../outside/x" would resolve to outside/x in the home, whose parent now exists.
  fs::create_directories(home() + "/outside");
  const auto before = Snapshot(home());

  const std::vector<std::string> hostile = {
      "..",   "../outside", "../../outside/x",   "a/b", "", ".", "/tmp",
      "x\ny", "-rf",        std::string(65, 'a')};
  for (const std::string& bad : hostile) {
    // Commands that take two ids get the bad one in each position, with a harmless id in the
    // other, so neither check can hide behind the other.
    const std::vector<std::vector<std::string>> commands = {{"setup", bad},
                                                            {"stop", bad},
                                                            {"poll", bad, "--setup", "--once"},
                                                            {"deliver", bad, "good"},
                                                            {"deliver", "good", bad},
                                                            {"send", "good", bad, "--deferred"},
                                                            {"reply", bad, "good"},
                                                            {"reply", "peer", bad},
                                                            {"reboot", bad}};
    for (const std::vector<std::string>& args : commands) {
      testkit::RunResult result = Run(args, "body\n");
      std::string shown = args[0] + " " + testkit::Quote(bad);
      EXPECT_EQ(result.status.code(), 2) << shown << ": " << result.err;
      // A leading dash can make the argument read as an option, refused in other words than a bad
      // id. The exit code, the empty stdout and the untouched tree are still required.
      if (bad != "-rf") {
        EXPECT_TRUE(Contains(result.err, "invalid")) << shown << ": " << result.err;
      }
      EXPECT_EQ(result.out, "") << shown;
      // An assertion, not an expectation: after one change the baseline no longer holds, and every
      // later command would be blamed for it.
      ASSERT_EQ(Snapshot(home()), before) << shown << " changed the file system";
    }
    // live never fails on arguments: a bad one is ignored, and here nothing resolves.
    testkit::RunResult live = Run({"live", "commune", bad}, "body\n");
    // Exit 1 rather than 2, because the bad id is only noted and dropped; the failure comes from
    // finding no perch for the caller. RunLive records an id only when it names a registered
    // perch, so the snapshot must stay equal here too.
    EXPECT_EQ(live.status.code(), 1) << testkit::Quote(bad) << ": " << live.err;
    ASSERT_EQ(Snapshot(home()), before) << "live commune " << testkit::Quote(bad);
  }
}

TEST_F(CliTest, MisuseIsAUsageErrorHelpIsDocumented) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The two live cases take different routes to exit 2: a bare "live" prints its list of commands
  // on stderr and returns the code, while an unknown live command throws an Error carrying it.
  const std::vector<Case> misuse = {{{}, 2},
                                    {{"frobnicate"}, 2},
                                    {{"setup"}, 2},
                                    {{"deliver"}, 2},
                                    {{"setup", "a", "extra"}, 2},
                                    {{"stop"}, 2},
                                    {{"stop", "a", "--all"}, 2},
                                    {{"poll"}, 2},
                                    {{"list", "--bogus"}, 2},
                                    {{"live"}, 2},
                                    {{"live", "bogus"}, 2}};
  for (const Case& c : misuse) {
    testkit::RunResult result = Run(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.status.code(), c.code) << shown << ": " << result.err;
    EXPECT_FALSE(result.err.empty()) << shown;
  }

  testkit::RunResult help = Run({"--help"});
  EXPECT_EQ(help.status.code(), 0);
  for (const char* command : {"setup", "stop", "list", "deliver", "send", "reply", "poll",
                              "session-resume", "cleanup-session", "reboot", "live"}) {
    EXPECT_TRUE(Contains(help.out, command)) << command;
    testkit::RunResult one = Run({command, "--help"});
    EXPECT_EQ(one.status.code(), 0) << command << ": " << one.err;
    // The size floor rules out a help text that is no more than a bare synopsis line.
    EXPECT_GT(one.out.size(), 100u) << command;
  }
  EXPECT_TRUE(Contains(help.out, "Exit codes"));
  for (const char* live : {"commune", "signoff", "psyche-download"}) {
    // RunLive answers --help before it opens the registry or resolves the caller, so this works
    // with no perch set up.
    EXPECT_EQ(Run({"live", live, "--help"}).status.code(), 0) << live;
  }
}

// Writes a perch as a host would, with the record text given.
void SeedPerch(const std::string& dir, const std::string& record, bool registered = true) {
  fs::create_directories(dir + "/inbox");
  // The ready file is what makes a perch registered; without it the same folder and record
  // describe a stopped one.
  if (registered) std::ofstream(dir + "/ready").flush();
  std::ofstream(dir + "/info.json") << record;
}

std::string Record(const std::string& id, long pid) {
  return "{\"avik_id\":\"" + id + "\",\"pid\":" + std::to_string(pid) +
         ",\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\",\"session_id\":\"s\","
         "\"state\":\"listener\"}";
}

TEST_F(CliTest, ListTellsActiveOfflineStoppedAndUnreadablePerches) {
  testkit::Command true_command;
  true_command.program = "/bin/true";
  // A child that has ended and been waited for supplies a pid that really existed and is gone,
  // with no need to invent a number.
  testkit::Child ended = testkit::Spawn(true_command);
  long dead = ended.pid();
  ended.Wait();
  std::string root = home() + "/.qvt/avikery/";
  SeedPerch(root + "alive", Record("alive", ::getpid()));
  SeedPerch(root + "dead", Record("dead", dead));
  // The pid is alive on purpose: the perch must be listed as offline because it is not registered,
  // whatever its process does.
  SeedPerch(root + "stopped", Record("stopped", ::getpid()), /*registered=*/false);
  SeedPerch(root + "broken", "{\"pid\":");

  testkit::RunResult terse = Run({"list"});
  EXPECT_EQ(terse.status.code(), 0);
  EXPECT_EQ(terse.out, "");
  // The dead and stopped perches are left out without --all, but the broken one is shown: its
  // record is read before liveness is considered. A corrupt record does not set the failure flag,
  // so the exit code stays 0.
  EXPECT_EQ(terse.err, "ACTIVE:alive\nUNREADABLE:broken (info.json is corrupt (not valid JSON))\n");

  testkit::RunResult all = Run({"list", "--all", "--verbose"});
  EXPECT_TRUE(Contains(all.err, "ACTIVE:alive pending=0 {\"avik_id\":\"alive\"")) << all.err;
  EXPECT_TRUE(Contains(all.err, "OFFLINE:dead pending=0 ")) << all.err;
  // The first "stopped" is the id, the second the word added for a perch that is not registered.
  EXPECT_TRUE(Contains(all.err, "OFFLINE:stopped stopped pending=0 ")) << all.err;

  // A long listing is built in two halves; it must still come out whole and sorted.
  std::string expected = "ACTIVE:alive\n";
  // With alive, dead and stopped there are 1103 perches, above the threshold of 1000, so the
  // second thread starts at index 551. The ids run from p10000 to p11099, all of one width, so
  // text order equals numeric order and the expected text can be built in the loop.
  for (int i = 0; i < 1100; ++i) {
    std::string id = "p" + std::to_string(10000 + i);
    SeedPerch(root + id, Record(id, ::getpid()));
    expected += "ACTIVE:" + id + "\n";
  }
  // Its UNREADABLE line would otherwise stand between the ACTIVE lines.
  fs::remove_all(root + "broken");
  EXPECT_EQ(Run({"list"}).err, expected);
}

TEST_F(CliTest, BodyMustBeNonEmptyAndWithinTheLimit) {
  ASSERT_EQ(Run({"setup", "box"}).status.code(), 0);
  testkit::RunResult empty = Run({"send", "box", "me"}, "");
  EXPECT_EQ(empty.status.code(), 1);
  EXPECT_TRUE(Contains(empty.err, "empty")) << empty.err;
  // One byte over 16 MiB, 16777217 in all; the last check of this test sends exactly 16777216 and
  // must succeed.
  testkit::RunResult big = Run({"send", "box", "me"}, std::string(16 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status.code(), 1);
  EXPECT_TRUE(Contains(big.err, "limit")) << big.err;
  // Neither refusal may leave anything in the inbox, whether or not the folder exists. This has to
  // come before the accepted send, which does store a message.
  EXPECT_FALSE(fs::exists(perch("box") + "/inbox") && !fs::is_empty(perch("box") + "/inbox"));
  EXPECT_EQ(Run({"send", "box", "me"}, std::string(16 * 1024 * 1024, 'x')).status.code(), 0);
}

TEST_F(CliTest, LiveCommandsResolveWithoutUsageText) {
  // No perch exists yet, so "hello" is ignored as an id, and "true" after signoff is read as the
  // final flag; each call then fails only at resolving the caller.
  const std::vector<std::vector<std::string>> unresolved = {
      {"live", "commune", "hello"},
      {"live", "signoff", "true"},
      {"live", "signoff"},
      {"live", "psyche-download"},
      {"live", "psyche-download", "--weird", "x", "y"}};
  for (const auto& args : unresolved) {
    testkit::RunResult result = Run(args, "world");
    EXPECT_EQ(result.status.code(), 1) << args[1] << ": " << result.err;
    EXPECT_TRUE(Contains(result.err, "Could not determine your perch")) << result.err;
    EXPECT_FALSE(Contains(result.err, "Usage:") || Contains(result.err, "usage:")) << result.err;
  }

  ASSERT_EQ(Run({"setup", "communer"}).status.code(), 0);
  ASSERT_EQ(Run({"setup", "other"}).status.code(), 0);
  testkit::RunResult commune = Run({"live", "commune", "communer"}, "my commune message");
  EXPECT_EQ(commune.status.code(), 0) << commune.err;
  EXPECT_TRUE(Contains(commune.err, "SENT:other")) << commune.err;
  // The explicit id became last_used, so the next live call resolves without one.
  testkit::RunResult download = Run({"live", "psyche-download"});
  EXPECT_EQ(download.status.code(), 0) << download.err;
  EXPECT_TRUE(Contains(download.out, "\"avik_id\": \"communer\"")) << download.out;
  // Naming other here also makes it last_used, so the signoff below has to name communer itself.
  testkit::RunResult other = Run({"live", "psyche-download", "other"});
  EXPECT_TRUE(Contains(other.out, "my commune message")) << other.out;

  testkit::RunResult signoff = Run({"live", "signoff", "communer", "true"});
  EXPECT_EQ(signoff.status.code(), 0) << signoff.err;
  EXPECT_FALSE(fs::exists(perch("communer") + "/ready"));
}

// The host's LIVE_AGENT_IDS.json may be anything; what went wrong with it is
// said once, truly, and no line carries avik's prefix twice.
TEST_F(CliTest, ALiveIdsFileThatCannotBeUsedIsNamedOnceForWhatItIs) {
  ASSERT_EQ(Run({"setup", "me"}).status.code(), 0);
  ASSERT_EQ(Run({"setup", "other"}).status.code(), 0);
  const std::string claude = home() + "/.claude";
  struct Case {
    const char* what;
    bool claude_is_a_file;  // else LIVE_AGENT_IDS.json is a folder
    const char* says;
  };
  // The order matters: the second case leaves the folder in place of the file, and the download
  // after the loop relies on it.
  for (const Case& c : {Case{"a file in the folder's place", true, "Not a directory"},
                        Case{"a folder in the file's place", false, "Is a directory"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(claude);
    if (c.claude_is_a_file) {
      std::ofstream(claude) << "x";
    } else {
      fs::create_directories(claude + "/LIVE_AGENT_IDS.json");
    }
    testkit::RunResult commune = Run({"live", "commune", "me"}, "hi");
    // Failing to update the ids file is only a warning; the commune itself still succeeds.
    EXPECT_EQ(commune.status.code(), 0) << commune.err;
    EXPECT_TRUE(Contains(commune.err, "LIVE_AGENT_IDS.json not updated: cannot")) << commune.err;
    EXPECT_TRUE(Contains(commune.err, c.says)) << commune.err;
    // A nested error's full text, prefix included, would put "avik:" in the middle of the line;
    // only its reason belongs there.
    EXPECT_FALSE(Contains(commune.err, ": avik:")) << commune.err;

    testkit::RunResult signoff = Run({"live", "signoff", "me", "true"});
    EXPECT_EQ(signoff.status.code(), 0) << signoff.err;
    // Finds the first warning, then searches from one character further on to prove there is no
    // second. RunLive skips remembering the id on a final signoff, so only the attempt to forget
    // it can warn.
    size_t first = signoff.err.find("not updated");
    EXPECT_TRUE(first != std::string::npos &&
                signoff.err.find("not updated", first + 1) == std::string::npos)
        << signoff.err;
    EXPECT_FALSE(Contains(signoff.err, ": avik:")) << signoff.err;
    // The final signoff unregistered the perch, and the next round needs it back.
    ASSERT_EQ(Run({"setup", "me"}).status.code(), 0);
  }
  // Resolving through the file says why it gave no id.
  testkit::RunResult download = Run({"live", "psyche-download"});
  EXPECT_EQ(download.status.code(), 1);
  EXPECT_TRUE(Contains(download.err, "LIVE_AGENT_IDS.json cannot be read (Is a directory)"))
      << download.err;
  EXPECT_FALSE(Contains(download.err, "names no registered perch")) << download.err;
}

TEST_F(CliTest, SessionsResumeListenersAndCleanUpTheirOwn) {
  EXPECT_EQ(Run({"session-resume"}).status.code(), 0);
  EXPECT_EQ(Run({"cleanup-session"}).status.code(), 0);

  testkit::Command setup = Avik({"setup", "bird"});
  setup.Env("AVIK_SESSION_ID", "s1");
  ASSERT_EQ(testkit::Run(setup).status.code(), 0);
  testkit::Command worker = Avik({"setup", "bird-w1"});
  worker.Env("AVIK_SESSION_ID", "s1");
  ASSERT_EQ(testkit::Run(worker).status.code(), 0);
  std::string record = perch("bird-w1") + "/info.json";
  std::string text;
  std::getline(std::ifstream(record), text);
  // The 10 is the length of "listener" with its two quotes. If the record lacked that text, find
  // would give npos and replace would throw, so the test cannot go on with an unchanged record.
  text.replace(text.find("\"listener\""), 10, "\"working\"");
  std::ofstream(record) << text;
  ASSERT_EQ(Run({"setup", "elsewhere"}).status.code(), 0);

  // bird-w1 is registered but no longer in the listener state, so it is not offered for resuming.
  EXPECT_EQ(Run({"session-resume"}).out, "bird\nelsewhere\n");
  EXPECT_EQ(Run({"session-resume", "--session", "s1"}).out, "bird\n");

  testkit::RunResult cleanup = Run({"cleanup-session", "--session", "s1"});
  EXPECT_EQ(cleanup.status.code(), 0);
  // Cleanup takes the session's perches whatever their state, the working one included. The
  // newline after bird matters: without it, the line for bird-w1 alone would satisfy the check.
  EXPECT_TRUE(Contains(cleanup.err, "STOPPED:bird\n") && Contains(cleanup.err, "STOPPED:bird-w1"));
  EXPECT_TRUE(fs::exists(perch("elsewhere") + "/ready"));
  EXPECT_FALSE(fs::exists(perch("bird") + "/ready"));
}

}  // namespace
}  // namespace avik
