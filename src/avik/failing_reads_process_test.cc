// The built avik when a read fails for a while (a file held by a lease, a full
// file table): a failing read is never taken for a state of the perch, a message
// that fails to read is tried again after a pause rather than in a loop, and every
// failure names its file and cause.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "frozen_holder.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class FailingReadTest : public ToolTest {
 protected:
  void SetUp() override { ASSERT_EQ(Run({"setup", "p"}).status.code(), 0); }
  std::string Inbox() const { return perch("p") + "/inbox"; }
  std::string OnlyPending() const {
    fs::directory_iterator it(Inbox());
    return it == fs::directory_iterator() ? "" : it->path().filename().string();
  }
  // avik under strace, failing the calls `inject` names (strace's syntax).
  std::optional<testkit::RunResult> Traced(const std::vector<std::string>& args,
                                           const std::string& inject) const {
    testkit::Command command = Avik(args);
    command.args.insert(command.args.begin(), {"-f", "-qq", "-o", "/dev/null", "-e",
                                               "inject=" + inject, "--", command.program});
    command.program = "/usr/bin/strace";
#if defined(__SANITIZE_ADDRESS__)
    // The leak check cannot run under ptrace; every untraced run still makes it.
    const char* options = std::getenv("ASAN_OPTIONS");
    command.Env("ASAN_OPTIONS", std::string(options ? options : "") + ":detect_leaks=0");
#endif
    return std::move(testkit::Spawn(command)).CollectFor(milliseconds(10000));
  }
  bool CanTrace() const {
    if (::access("/usr/bin/strace", X_OK) != 0) return false;
    std::optional<testkit::RunResult> probe =
        Traced({"list", "--all"}, "getpid:error=ENOMEM:when=99");
    return probe && probe->status.code() == 0;
  }
};

// A lease makes every non-blocking open of the file by another process fail with
// EWOULDBLOCK (EAGAIN) until its holder lets go, which is how avik opens files.
TEST_F(FailingReadTest, AnUnreadableReadyIsNoNewRegistration) {
  // For a moment: the poll tries again and goes on.
  testkit::Child poll = Start({"poll", "p"});
  testkit::Fd out = poll.TakeStdout();
  WaitUntilPolling("p");
  {
    FrozenHolder holder(perch("p") + "/ready", FrozenHolder::Hold::kLease);
    if (!holder.held()) GTEST_SKIP() << "no file leases here";
    ASSERT_EQ(Run({"send", "p", "s"}, "one\n").status.code(), 0);
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(ReadWithin(out, 19, milliseconds(4000)), "__REPLY_TO__:s\none\n");

  // For good: the poll ends naming the file and the cause; the message waits.
  FrozenHolder holder(perch("p") + "/ready", FrozenHolder::Hold::kLease);
  ASSERT_TRUE(holder.held());
  ASSERT_EQ(Run({"send", "p", "s"}, "two\n").status.code(), 0);
  auto ended = std::move(poll).CollectFor(milliseconds(5000));
  ASSERT_TRUE(ended) << "the poll kept going on a ready it cannot read";
  EXPECT_EQ(ended->status.code(), 1);
  EXPECT_FALSE(Contains(ended->err, "SUPERSEDED")) << ended->err;
  EXPECT_TRUE(Contains(ended->err, perch("p") + "/ready: Resource temporarily unavailable"))
      << ended->err;
  EXPECT_EQ(CountEntries(Inbox()), 1u);
}

// The poll waits for its reader to take a message when `ready` becomes unreadable
// for good: it ends on that, but what the reader took before the end is retired,
// not handed over a second time by the next poll. A --once poll has then done
// what it was asked, and says so by its exit.
TEST_F(FailingReadTest, AMessageTheReaderTookBeforeAnUnreadableReadyEndsThePollIsRetired) {
  struct Case {
    bool once;
    int exit_code;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.once ? "--once" : "waiting");
    if (c.once) {
      ASSERT_EQ(Run({"send", "p", "s"}, "one\n").status.code(), 0);
    }
    testkit::Child poll = Start(c.once ? std::vector<std::string>{"poll", "p", "--once"}
                                       : std::vector<std::string>{"poll", "p"});
    testkit::Fd out = poll.TakeStdout();
    if (!c.once) {
      WaitUntilPolling("p");
      ASSERT_EQ(Run({"send", "p", "s"}, "one\n").status.code(), 0);
    }
    struct pollfd written = {out.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&written, 1, 5000), 1) << "the poll wrote nothing";
    FrozenHolder holder(perch("p") + "/ready", FrozenHolder::Hold::kLease);
    if (!holder.held()) GTEST_SKIP() << "no file leases here";
    EXPECT_EQ(ReadWithin(out, 19, milliseconds(4000)), "__REPLY_TO__:s\none\n");
    auto ended = std::move(poll).CollectFor(milliseconds(5000));
    ASSERT_TRUE(ended) << "the poll kept going on a ready it cannot read";
    EXPECT_EQ(ended->status.code(), c.exit_code) << ended->err;
    // A --once poll may see its reader done before it looks at `ready` again;
    // a waiting poll always looks again.
    if (!c.once) {
      EXPECT_TRUE(Contains(ended->err, perch("p") + "/ready: Resource temporarily unavailable"))
          << ended->err;
    }
    EXPECT_EQ(CountEntries(Inbox()), 0u) << "a message its reader has is pending again";
  }
}

// Whether a poll waits on a perch whose session is gone is told by the lock on
// `polling`; one that cannot be opened is no idle perch.
TEST_F(FailingReadTest, AnUnreadablePollLockIsNoOfflinePerch) {
  // Registered from a shell that is gone by the time anyone lists.
  testkit::Command setup = Avik({"setup", "q"});
  setup.args.insert(setup.args.begin(), {"-c", "\"$0\" \"$@\"; exit $?", setup.program});
  setup.program = "/bin/sh";
  ASSERT_EQ(testkit::Run(setup).status.code(), 0);
  std::ofstream(perch("q") + "/polling").flush();
  ASSERT_TRUE(Contains(Run({"list", "--all"}).err, "OFFLINE:q\n"));

  FrozenHolder holder(perch("q") + "/polling", FrozenHolder::Hold::kLease);
  if (!holder.held()) GTEST_SKIP() << "no file leases here";
  testkit::RunResult listed = Run({"list", "--all"});
  EXPECT_EQ(listed.status.code(), 1);
  EXPECT_TRUE(Contains(listed.err, "FAILED:q (cannot open " + perch("q") +
                                       "/polling: Resource temporarily unavailable)\n"))
      << listed.err;
  EXPECT_TRUE(Contains(listed.err, "ACTIVE:p\n")) << listed.err;
}

TEST_F(FailingReadTest, AMessageThatFailsToReadIsTriedAgainAfterAPauseNotInALoop) {
  ASSERT_EQ(Run({"send", "p", "s"}, "m\n").status.code(), 0);
  std::string name = OnlyPending();
  FrozenHolder holder(Inbox() + "/" + name, FrozenHolder::Hold::kLease);
  if (!holder.held()) GTEST_SKIP() << "no file leases here";

  // A --once poll tries a few times, then ends; the message stays pending.
  auto once = std::move(Start({"poll", "p", "--once"})).CollectFor(milliseconds(5000));
  ASSERT_TRUE(once) << "a --once poll kept trying a message it cannot read";
  EXPECT_EQ(once->status.code(), 1);
  EXPECT_EQ(once->out, "");
  EXPECT_TRUE(Contains(once->err, "cannot read inbox/" + name + ": Resource temporarily"))
      << once->err;
  EXPECT_LE(Lines(once->err), 2u) << once->err;
  EXPECT_EQ(OnlyPending(), name);
  EXPECT_EQ(CountEntries(perch("p") + "/claimed"), 0u);

  // A waiting poll says so once, pauses, and prints it once it can be read.
  testkit::Child poll = Start({"poll", "p"});
  testkit::Fd out = poll.TakeStdout();
  std::this_thread::sleep_for(milliseconds(1500));
  holder.Release();
  EXPECT_EQ(ReadWithin(out, 17, milliseconds(8000)), "__REPLY_TO__:s\nm\n");
  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  auto ended = std::move(poll).CollectFor(milliseconds(4000));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status.code(), 0) << ended->err;
  EXPECT_EQ(Lines(ended->err), 2u) << "one warning and STOPPED expected:\n" << ended->err;
}

// A download of the pending set that cannot read one of them says so rather
// than pass for a smaller backlog.
TEST_F(FailingReadTest, APsycheDownloadNamesTheMessageItCannotRead) {
  ASSERT_EQ(Run({"send", "p", "s"}, "unread\n").status.code(), 0);
  const std::string name = OnlyPending();
  ASSERT_EQ(Run({"send", "p", "s"}, "read\n").status.code(), 0);
  FrozenHolder holder(Inbox() + "/" + name, FrozenHolder::Hold::kLease);
  if (!holder.held()) GTEST_SKIP() << "no file leases here";
  testkit::RunResult download = Run({"live", "psyche-download", "p"});
  EXPECT_EQ(download.status.code(), 1);
  EXPECT_EQ(download.err, "avik live psyche-download: cannot read inbox/" + name +
                              ": Resource temporarily unavailable; it is pending, and left out "
                              "here\n");
  EXPECT_TRUE(Contains(download.out, "\"body\": \"read\\n\"")) << download.out;
  EXPECT_FALSE(Contains(download.out, "unread")) << download.out;
  EXPECT_EQ(CountEntries(Inbox()), 2u);
}

// Each limit runs out at another open along each command's way; whatever the
// command was doing then, it names the real cause and loses no message.
TEST_F(FailingReadTest, AFullFileTableIsNamedAtEveryOpenAndLosesNothing) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors of its own: to load, and for each
  // vptr check to look at memory. With the table full it fails, or reports a
  // fault that is none, before avik's code says anything.
  GTEST_SKIP() << "a sanitizer's runtime cannot run in a full file table";
#endif
  ASSERT_EQ(Run({"send", "p", "s"}, "first\n").status.code(), 0);
  ASSERT_EQ(Run({"send", "p", "s", "--deferred"}, "held\n").status.code(), 0);
  size_t sent = 2, delivered = 0;
  auto limited = [&](int limit, const std::vector<std::string>& args) {
    testkit::Command command = Avik(args);
    command.args.insert(command.args.begin(),
                        {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), "--",
                         command.program});
    command.program = "/usr/bin/prlimit";
    if (args[0] == "send") return std::optional(testkit::Run(command.Input("more\n")));
    return std::move(testkit::Spawn(command)).CollectFor(milliseconds(5000));
  };
  auto count = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = 0; (at = out.find("__REPLY_TO__:", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int limit = 3; limit <= 14; ++limit) {
    // Something to wake a poll, whatever the limited send below does.
    ASSERT_EQ(Run({"send", "p", "s"}, "wake\n").status.code(), 0);
    ++sent;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send", "p", "s"}, {"poll", "p", "--once"},
          {"list", "--all", "--verbose"}, {"live", "psyche-download", "p"}}) {
      SCOPED_TRACE(args[0] + " with " + std::to_string(limit) + " descriptors");
      std::optional<testkit::RunResult> result = limited(limit, args);
      ASSERT_TRUE(result) << "waited instead of failing";
      EXPECT_FALSE(Contains(result->err, "Bad file descriptor")) << result->err;
      if (result->status.code() != 0) {
        EXPECT_EQ(result->status.code(), 1);
        EXPECT_TRUE(Contains(result->err, "Too many open files")) << result->err;
      } else if (args[0] == "send") {
        ++sent;
      }
      if (args[0] == "poll") delivered += count(result->out);
    }
  }
  ASSERT_EQ(Run({"send", "p", "s"}, "last\n").status.code(), 0);
  ++sent;
  delivered += count(Run({"poll", "p", "--once"}).out);
  EXPECT_GE(delivered, sent);  // a repeat may come, never a loss
}

// A rename that fails once, at whichever move of the claim it comes (taking a
// message, or retiring the batch), loses nothing and ends no poll: a --once poll
// prints what it could take, and what it did not print stays pending for the
// next poll.
TEST_F(FailingReadTest, ARenameThatFailsOnceLosesNoMessage) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<std::string> bodies = {"first\n", "second\n", "third\n"};
  // Three claims, then one rename of the whole batch into done/.
  for (const std::string inject :
       {"renameat:error=ENOMEM:when=1", "renameat:error=ENOMEM:when=2",
        "renameat:error=ENOMEM:when=3", "renameat2:error=ENOMEM:when=1"}) {
    SCOPED_TRACE(inject);
    for (const std::string& body : bodies) {
      ASSERT_EQ(Run({"send", "p", "s"}, body).status.code(), 0);
    }
    std::optional<testkit::RunResult> polled = Traced({"poll", "p", "--once"}, inject);
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->status.code(), 0) << polled->err;
    std::string out = polled->out;
    if (CountEntries(Inbox()) > 0) out += Run({"poll", "p", "--once"}).out;
    for (const std::string& body : bodies) {
      EXPECT_TRUE(Contains(out, "__REPLY_TO__:s\n" + body)) << body << " lost:\n" << out;
    }
    EXPECT_EQ(CountEntries(Inbox()), 0u);
    EXPECT_EQ(CountEntries(perch("p") + "/claimed"), 0u);
  }
}

// A call that fails for good says nothing of the message it was reading: at
// whichever open or read of a --once poll it starts, the message is printed, or
// stays pending (in inbox/, or in the claim of a poll that is gone) and the next
// poll prints it. It is never set aside as no message.
TEST_F(FailingReadTest, AReadThatFailsForGoodSetsNoMessageAside) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* call;
    int last_when;  // past the message's own open or read in a --once poll
  };
  const std::string kept = "__REPLY_TO__:s\nkept\n";
  bool named = false;  // some run failed the message's read, and said so
  for (const Case& c : {Case{"read", 4}, Case{"openat2", 16}}) {
    for (const char* err : {"ENAMETOOLONG", "EACCES"}) {
      for (int when = 1; when <= c.last_when; ++when) {
        std::string inject =
            std::string(c.call) + ":error=" + err + ":when=" + std::to_string(when) + "+";
        SCOPED_TRACE(inject);
        if (CountEntries(Inbox()) == 0) {
          ASSERT_EQ(Run({"send", "p", "s"}, "kept\n").status.code(), 0);
        }
        const std::string name = OnlyPending();
        std::optional<testkit::RunResult> polled = Traced({"poll", "p", "--once"}, inject);
        ASSERT_TRUE(polled) << "a --once poll kept going";
        // A build linked to shared libraries (a sanitized one) makes its first
        // reads in the loader: no avik ran to lose anything.
        if (polled->status.code() == 127 && Contains(polled->err, "error while loading")) continue;
        EXPECT_FALSE(Contains(polled->err, "not a valid message")) << polled->err;
        EXPECT_EQ(CountEntries(perch("p") + "/corrupt"), 0u);
        if (polled->status.code() == 0) {
          EXPECT_EQ(polled->out, kept);
          continue;
        }
        EXPECT_EQ(polled->status.code(), 1);
        named = named || Contains(polled->err, "cannot read inbox/" + name + ": ");
        auto next = std::move(Start({"poll", "p", "--once"})).CollectFor(milliseconds(5000));
        ASSERT_TRUE(next) << "the message is no longer pending:\n" << polled->err;
        EXPECT_EQ(next->out, kept);
      }
    }
  }
  EXPECT_TRUE(named) << "no run failed the message's own read";
}

// A message that cannot be taken out of the pending set for a reason that may
// pass ends no poll at once: it is tried again after a pause, and a --once poll
// ends only once it kept failing, naming it, with the message still pending.
TEST_F(FailingReadTest, AClaimThatFailsForAPassingReasonIsTriedAgain) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(Run({"send", "p", "s"}, "m\n").status.code(), 0);
  const std::string name = OnlyPending();
  std::optional<testkit::RunResult> once =
      Traced({"poll", "p", "--once"}, "renameat:error=ENOMEM:when=1");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status.code(), 0) << once->err;
  EXPECT_EQ(once->out, "__REPLY_TO__:s\nm\n");
  EXPECT_TRUE(Contains(once->err, "cannot take message inbox/" + name +
                                      " out of the pending set: "
                                      "Cannot allocate memory; trying again later"))
      << once->err;

  ASSERT_EQ(Run({"send", "p", "s"}, "m\n").status.code(), 0);
  const std::string next = OnlyPending();
  once = Traced({"poll", "p", "--once"}, "renameat:error=ENOMEM:when=1+");
  ASSERT_TRUE(once) << "a --once poll kept trying a message it cannot take";
  EXPECT_EQ(once->status.code(), 1);
  EXPECT_EQ(once->out, "");
  EXPECT_TRUE(Contains(once->err, "inbox/" + next +
                                      " out of the pending set: Cannot allocate memory; "
                                      "it stays pending"))
      << once->err;
  EXPECT_LE(Lines(once->err), 2u) << once->err;
  EXPECT_EQ(OnlyPending(), next);
}

}  // namespace
}  // namespace avik
