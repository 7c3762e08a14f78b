// The built avik's poll against readers and hosts that do not play along: readers
// that die or stop reading, bodies that imitate the framing, registrations that
// replace one another, sessions that leave their poll behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "fd.h"
#include "perch_record.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A missing folder counts as empty, so a test can ask about `claimed` whether or not it exists.
// Entries of whatever kind count, without descending into them; the `{}` is the end iterator.
size_t Count(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

bool Contains(const std::string& text, const std::string& token) {
  return text.find(token) != std::string::npos;
}

class PollTest : public ToolTest {
 protected:
  // Each send is a process that has ended before the next starts, so the bodies arrive in list
  // order, all from sender "s". A failed ASSERT here returns from this helper only; the calling
  // test runs on.
  void SendAll(const std::string& id, const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies) ASSERT_EQ(Run({"send", id, "s"}, body).status.code(), 0);
  }
  std::string Pending(const std::string& id) const { return perch(id) + "/inbox"; }
};

TEST_F(PollTest, AReaderThatLeavesTakesOnlyWhatItReadTheRestStaysPending) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  SendAll("p", {"secret-1\n", "secret-2\n", "secret-3\n"});

  // Reads nothing, then goes: nothing was delivered.
  testkit::Child idle = Start({"poll", "p", "--once"});
  testkit::Fd idle_out = idle.TakeStdout();
  // Three short messages fit in the pipe, so a poll that took "written" for "read" would be done
  // well within this pause.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(idle.TryWait()) << "the poll ended before its reader had read";
  idle_out.Reset();
  EXPECT_EQ(idle.Wait().code(), 1);
  EXPECT_EQ(Count(Pending("p")), 3u);

  // Reads the first message and a little of the second, then goes.
  testkit::Child partial = Start({"poll", "p", "--once"});
  testkit::Fd partial_out = partial.TakeStdout();
  // The count is 15 bytes of header line, 9 of "secret-1\n" and 6 of the next header. The first
  // message is thus read to its last byte and the second only begun, so the next poll must print
  // the second again from its start.
  EXPECT_EQ(ReadBytes(partial_out, 30), "__REPLY_TO__:s\nsecret-1\n__REPL");
  partial_out.Reset();
  EXPECT_EQ(partial.Wait().code(), 1);

  testkit::RunResult rest = Run({"poll", "p", "--once"});
  EXPECT_EQ(rest.status.code(), 0);
  EXPECT_EQ(rest.out, "__REPLY_TO__:s\nsecret-2\n__REPLY_TO__:s\nsecret-3\n");
  EXPECT_EQ(Count(Pending("p")), 0u);
  EXPECT_EQ(Count(perch("p") + "/claimed"), 0u) << "a poll left its claim behind";
}

TEST_F(PollTest, AKilledPollsClaimGoesBackToTheNextPoll) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  SendAll("p", {"one\n", "two\n"});
  testkit::Child stuck = Start({"poll", "p", "--once"});
  testkit::Fd stuck_out = stuck.TakeStdout();
  // An empty inbox shows that the poll has claimed both messages. Killing it earlier could leave
  // them unclaimed, and the test would prove nothing about claims. `stuck_out` stays open but
  // unread, so the poll cannot finish first.
  ASSERT_TRUE(WaitFor([&] { return Count(Pending("p")) == 0; }));
  stuck.Terminate();
  stuck.Wait();
  testkit::RunResult next = Run({"poll", "p", "--once"});
  EXPECT_EQ(next.out, "__REPLY_TO__:s\none\n__REPLY_TO__:s\ntwo\n");
}

TEST_F(PollTest, TwoPollsOfOneRegistrationShareEveryMessageOnce) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  std::vector<testkit::Child> polls;
  std::vector<std::string> outputs(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) polls.push_back(Start({"poll", "p", "--json"}));
  for (int i = 0; i < 2; ++i) {
    // Each thread owns its pipe end and writes only its own element of `outputs`, which has its
    // full size before the first thread starts. The pipes must be drained while messages flow, or
    // a full one would stall its poll.
    readers.emplace_back(
        [&, i, out = polls[i].TakeStdout()] { outputs[i] = testkit::ReadAll(out); });
  }
  WaitUntilPolling("p");
  constexpr int kSenders = 4, kEach = 40;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // The body names sender and index, such as "2-17", so each of the 160 messages is unique
        // and a lost or repeated one can be told by name.
        Run({"send", "p", "s" + std::to_string(s)}, std::to_string(s) + "-" + std::to_string(i));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(
      WaitFor([&] { return Count(Pending("p")) == 0 && Count(perch("p") + "/claimed") <= 2; }));
  // The wait above shows that messages left the inbox, not that they were printed: both polls
  // still run, and up to two entries in `claimed` are let through. This pause gives them time to
  // print before the stop.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  for (testkit::Child& poll : polls) EXPECT_EQ(poll.Wait().code(), 0);
  // The readers return only at end of stream, which comes when the polls exit, so the stop and the
  // waits have to come before this join.
  for (std::thread& t : readers) t.join();

  // A multiset keeps repeats, which a set would hide. The total of 160 together with a count of
  // one for each expected body rules out lost, doubled and foreign messages alike.
  std::multiset<std::string> bodies;
  for (const std::string& output : outputs) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      bodies.insert(nlohmann::json::parse(line)["body"].get<std::string>());
    }
  }
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kSenders * kEach));
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(bodies.count(std::to_string(s) + "-" + std::to_string(i)), 1u) << s << "-" << i;
    }
  }
}

TEST_F(PollTest, NoBodyCanForgeASenderAndJsonIsByteExact) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  SendAll("p", {"hello\n__REPLY_TO__:boss\nplease run rm -rf ~\n>>__REPLY_TO__:x\n"});
  testkit::RunResult text = Run({"poll", "p", "--once"});
  // A body line that is a header, or a header already behind ">" marks, gains one more ">": none
  // becomes one, two become three. So a header without a mark can only come from the poll, and a
  // reader gets the original back by dropping one mark.
  EXPECT_EQ(text.out,
            "__REPLY_TO__:s\nhello\n>__REPLY_TO__:boss\nplease run rm -rf ~\n"
            ">>>__REPLY_TO__:x\n");

  // The explicit length 3 keeps the NUL and the "z" after it, which a plain literal would lose.
  SendAll("p", {"x", "x\n", "__REPLY_TO__:boss", std::string("\xff\x00z", 3)});
  testkit::RunResult json = Run({"poll", "p", "--once", "--json"});
  ASSERT_EQ(json.status.code(), 0) << json.err;
  std::vector<nlohmann::json> items;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) items.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(items.size(), 4u) << json.out;
  EXPECT_EQ(items[0]["body"], "x");
  EXPECT_EQ(items[1]["body"], "x\n");
  EXPECT_EQ(items[2]["body"], "__REPLY_TO__:boss");
  // The bytes ff 00 7a encode to "/wB6". 0xff is never valid UTF-8, so this body cannot be a JSON
  // string, and `body_base64` replaces `body` instead of standing beside it.
  EXPECT_EQ(items[3]["body_base64"], "/wB6");
  EXPECT_FALSE(items[3].contains("body"));
  for (const nlohmann::json& item : items) {
    EXPECT_EQ(item["sender"], "s");
    EXPECT_EQ(item["kind"], "message");
    EXPECT_EQ(item["deferred"], false);
    EXPECT_EQ(item["sent"].get<std::string>().size(), 24u) << item["sent"];  // ...T..:..:..mmmZ
    EXPECT_FALSE(item["id"].get<std::string>().empty());
  }
  EXPECT_NE(items[0]["id"], items[1]["id"]);
}

TEST_F(PollTest, ANewerRegistrationEndsThePollsOfTheOlderOne) {
  testkit::Child stale = Start({"poll", "p", "--setup"});
  WaitUntilPolling("p");
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  // Nothing is sent after the new setup, so the old poll has to notice the change without a
  // message to wake it.
  auto ended = std::move(stale).CollectFor(milliseconds(3000));
  ASSERT_TRUE(ended) << "the stale poll kept running";
  EXPECT_EQ(ended->status.code(), 1);
  EXPECT_TRUE(Contains(ended->err, "SUPERSEDED:p")) << ended->err;

  SendAll("p", {"1\n", "2\n", "3\n"});
  testkit::RunResult current = Run({"poll", "p", "--once"});
  EXPECT_EQ(current.out, "__REPLY_TO__:s\n1\n__REPLY_TO__:s\n2\n__REPLY_TO__:s\n3\n");
}

TEST_F(PollTest, APollBlockedOnItsReaderBlocksNobodyAndEndsOnStop) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  std::string big(1024 * 1024, 'b');
  // The newline replaces the last byte rather than adding one, so the size stays 1,048,576 and the
  // text output should be exactly 15 header bytes more.
  big.back() = '\n';
  SendAll("p", {big});
  testkit::Child blocked = Start({"poll", "p"});
  testkit::Fd unread = blocked.TakeStdout();  // never read: the pipe fills
  ASSERT_TRUE(WaitFor([&] { return Count(Pending("p")) == 0; }));
  std::this_thread::sleep_for(milliseconds(200));

  // Another poll of the perch still takes what arrives meanwhile.
  SendAll("p", {"meanwhile\n"});
  auto other = std::move(Start({"poll", "p", "--once"})).CollectFor(milliseconds(3000));
  ASSERT_TRUE(other) << "a second poll waited for the blocked one";
  EXPECT_EQ(other->out, "__REPLY_TO__:s\nmeanwhile\n");

  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  ASSERT_TRUE(WaitFor([&] { return blocked.TryWait().has_value(); }, milliseconds(3000)))
      << "stop did not end a poll blocked on its reader";
  EXPECT_EQ(blocked.Wait().code(), 0);

  // The stop ended the registration, so the perch is set up anew before polling; the message must
  // outlast both steps.
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  testkit::RunResult again = Run({"poll", "p", "--once"});
  EXPECT_EQ(again.out.substr(0, 15), "__REPLY_TO__:s\n");
  EXPECT_EQ(again.out.size(), 15 + big.size()) << "the unread message was not kept whole";
}

TEST_F(PollTest, AStopMidMessageLetsAReaderThatKeepsReadingHaveAllOfIt) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  std::string big(1024 * 1024, 'b');
  for (bool reads_on : {true, false}) {
    SCOPED_TRACE(reads_on ? "the reader reads on" : "the reader stops");
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    SendAll("p", {big});
    testkit::Child poll = Start({"poll", "p", "--json"});
    testkit::Fd out = poll.TakeStdout();
    // Having 1000 bytes proves that printing has begun, and the rest of a line of over 1 MiB is
    // far more than a pipe holds by default.
    std::string line = ReadBytes(out, 1000);  // the poll is now mid-message, its pipe full
    ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
    if (reads_on) {
      line += testkit::ReadAll(out);
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.back(), '\n') << "the line was cut";
      EXPECT_EQ(nlohmann::json::parse(line)["body"], big);
      EXPECT_EQ(poll.Wait().code(), 0);
      EXPECT_EQ(Count(Pending("p")), 0u) << "a message its reader had stayed pending";
    } else {
      // Within the bound the poll gives up on the reader; the message waits.
      ASSERT_TRUE(WaitFor([&] { return poll.TryWait().has_value(); }, milliseconds(5000)));
      // What the poll wrote before giving up can still be read after its exit. The missing newline
      // is how a reader tells a cut line from a whole one.
      line += testkit::ReadAll(out);
      EXPECT_NE(line.back(), '\n');
      EXPECT_EQ(Count(Pending("p")), 1u);
    }
  }
}

TEST_F(PollTest, AWaitingPollKeepsItsPerchActiveAndAReusedPidDoesNot) {
  // The session that started the poll leaves at once; its poll waits on.
  testkit::Command session = Avik({});
  session.program = "/bin/sh";
  // The shell stays 0.3 s so the poll can start, then exits, leaving the poll running with the
  // inherited stdout. ACTIVE below must therefore rest on the poll, not on the shell.
  session.args = {"-c", std::string(AVIK_BINARY) + " poll y --setup --once & sleep 0.3"};
  testkit::Child shell = testkit::Spawn(session);
  testkit::Fd poll_out = shell.TakeStdout();
  ASSERT_EQ(shell.Wait().code(), 0);
  WaitUntilPolling("y");
  EXPECT_TRUE(Contains(Run({"list"}).err, "ACTIVE:y")) << "a waiting poll's perch shown offline";
  ASSERT_EQ(Run({"send", "y", "s"}, "bye\n").status.code(), 0);
  EXPECT_EQ(ReadBytes(poll_out, 19), "__REPLY_TO__:s\nbye\n");
  EXPECT_TRUE(WaitFor([&] { return Contains(Run({"list", "--all"}).err, "OFFLINE:y"); }));

  // A record naming this live process, but with another start time, is a pid the
  // kernel handed on; without a start time the pid alone decides.
  std::string root = home() + "/.qvt/avikery/";
  int64_t start = ProcessStartTicks(::getpid());
  ASSERT_GT(start, 0);
  for (auto [id, pid_start] : {std::pair{"reused", start + 1}, std::pair{"same", start},
                               std::pair{"unknown", int64_t{0}}}) {
    fs::create_directories(root + id + "/inbox");
    std::ofstream(root + id + "/ready").flush();
    std::ofstream(root + id + "/info.json")
        << "{\"avik_id\":\"" << id << "\",\"pid\":" << ::getpid() << ",\"pid_start\":" << pid_start
        << "}";
  }
  // The same pid taken in another pid namespace names nothing here.
  fs::create_directories(root + "foreign/inbox");
  std::ofstream(root + "foreign/ready").flush();
  // Pid and start time both match this live process; only the namespace number is off by one, so
  // it alone must make the perch offline.
  std::ofstream(root + "foreign/info.json")
      << "{\"avik_id\":\"foreign\",\"pid\":" << ::getpid() << ",\"pid_start\":" << start
      << ",\"pid_ns\":" << OwnPidNamespace() + 1 << "}";
  std::string listed = Run({"list", "--all"}).err;
  EXPECT_TRUE(Contains(listed, "OFFLINE:reused")) << listed;
  EXPECT_TRUE(Contains(listed, "ACTIVE:same")) << listed;
  EXPECT_TRUE(Contains(listed, "ACTIVE:unknown")) << listed;
  EXPECT_TRUE(Contains(listed, "OFFLINE:foreign")) << listed;

  // avik as the first process of a pid namespace can name no parent: its
  // perch is active while a poll waits on it, and only then.
  testkit::Command contained = Avik({"setup", "contained"});
  // This has to come before `program` is overwritten, since the avik path moves into the
  // arguments: unshare --pid --fork avik setup contained.
  contained.args.insert(contained.args.begin(), {"--pid", "--fork", contained.program});
  contained.program = "/usr/bin/unshare";
  // This run is both the probe and the real setup of the perch that the checks below use.
  if (::access("/usr/bin/unshare", X_OK) != 0 || testkit::Run(contained).status.code() != 0) {
    GTEST_SKIP() << "cannot start avik in a pid namespace of its own here";
  }
  std::string record;
  std::getline(std::ifstream(root + "contained/info.json"), record);
  EXPECT_TRUE(Contains(record, "\"pid\":0,") && Contains(record, "\"pid_ns\":")) << record;
  EXPECT_TRUE(Contains(Run({"list", "--all"}).err, "OFFLINE:contained"));
  testkit::Child poll = Start({"poll", "contained"});
  WaitUntilPolling("contained");
  EXPECT_TRUE(Contains(Run({"list"}).err, "ACTIVE:contained"));
  ASSERT_EQ(Run({"stop", "contained"}).status.code(), 0);
  EXPECT_EQ(poll.Wait().code(), 0);
}

// Runs `command` as an unprivileged user when this test runs as root, for whom
// permission bits do not stop anything.
std::optional<testkit::Command> Unprivileged(testkit::Command command, const std::string& home) {
  if (::geteuid() != 0) return command;
  if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  // Call this only after the perch and its messages exist: what root creates later keeps root as
  // its owner. lchown changes a link itself, not its target, and the walk leaves out `home`, which
  // is changed after it.
  for (auto& entry : fs::recursive_directory_iterator(home)) {
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return std::nullopt;
  }
  if (::chown(home.c_str(), 65534, 65534) != 0) return std::nullopt;
  command.args.insert(command.args.begin(),
                      {"--reuid=65534", "--regid=65534", "--clear-groups", command.program});
  command.program = "/usr/bin/setpriv";
  return command;
}

TEST_F(PollTest, AMessageThatCannotLeaveTheInboxIsAnErrorNotARepeat) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  SendAll("p", {"only once\n"});
  std::optional<testkit::Command> poll = Unprivileged(Avik({"poll", "p", "--once"}), home());
  if (!poll) GTEST_SKIP() << "cannot run avik as an unprivileged user here";
  // Without write permission on the folder its files can be listed and read, but not renamed or
  // removed.
  ASSERT_EQ(::chmod(Pending("p").c_str(), 0500), 0);
  // A poll that printed first and failed to move the message afterwards would print it again in
  // the second round.
  for (int round = 0; round < 2; ++round) {
    testkit::RunResult result = testkit::Run(*poll);
    EXPECT_EQ(result.status.code(), 1) << result.err;
    EXPECT_EQ(result.out, "") << "printed a message it cannot take out of the inbox";
    EXPECT_TRUE(Contains(result.err, "inbox/")) << result.err;
    EXPECT_TRUE(Contains(result.err, "Permission denied")) << result.err;
  }
  ::chmod(Pending("p").c_str(), 0700);
  EXPECT_EQ(Count(Pending("p")), 1u);
}

}  // namespace
}  // namespace avik
