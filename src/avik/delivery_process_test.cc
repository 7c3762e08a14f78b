// The built avik under concurrency, crashes and waking, driven as processes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "fd.h"
#include "line_reader.h"
#include "message_store.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A directory that does not exist counts as empty, so tests can ask about done/ or held/ whether
// or not anything has created them. The names come in directory order, not sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir)) {
    for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  }
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads a running poll's stdout on a thread of its own, as (sender, body line) pairs.
class PollReader {
 public:
  // The thread captures `this`, so the object must stay where it is while the thread runs. The
  // descriptor moves into the thread's own reader, which nobody else touches.
  explicit PollReader(testkit::Fd out)
      : thread_([this, reader = testkit::LineReader(std::move(out))]() mutable {
          std::string marker, body;
          // Takes lines strictly in pairs, so it suits only messages whose body is exactly one
          // line; a longer body would shift marker and body for all that follow. The loop ends
          // when the stream does.
          while (reader.Next(marker) && reader.Next(body)) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.emplace_back(marker, body);
          }
        }) {}
  // After Finish the thread is no longer joinable and this does nothing. Otherwise the join lasts
  // until the poll's stdout ends.
  ~PollReader() {
    if (thread_.joinable()) thread_.join();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  // Joins the thread (the poll must have ended) and hands over what was read.
  std::vector<std::pair<std::string, std::string>> Finish() {
    thread_.join();
    // No lock is needed, since the join above ended the only writer. The list is moved out, so
    // Finish works once.
    return std::move(messages_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
  // Declared last so that mutex_ and messages_ exist before the thread starts to use them.
  std::thread thread_;
};

using DeliveryTest = ToolTest;

// A sanitized avik takes some 0.15 s just to start here, so 4,000 sends would run
// for ten minutes; the interleavings still get exercised with fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPerSender = 25;
#else
// With eight senders this makes 4,000 messages, each sent by a process of its own.
constexpr int kPerSender = 500;
#endif

// Eight threads send at once while one poll prints. Within a sender the sends run one after the
// other, so its numbers must come out as 0, 1, 2 and so on; between senders no order is expected.
TEST_F(DeliveryTest, ConcurrentSendersWhilePollDrainsEachMessageOnceInOrder) {
  constexpr int kSenders = 8;
  ASSERT_EQ(Run({"setup", "hub"}).status.code(), 0);
  testkit::Child poll = Start({"poll", "hub"});
  PollReader reader(poll.TakeStdout());

  // Failures are counted and asserted after the join, because a fatal assertion inside a thread
  // would return from its lambda alone and let the test go on.
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::string sender = "sender" + std::to_string(s);
      for (int i = 0; i < kPerSender; ++i) {
        auto result = Run({"send", "hub", sender}, sender + " " + std::to_string(i) + "\n");
        if (result.status.code() != 0) ++failures;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(failures.load(), 0);
  // Waits for at least the full count only; duplicates and gaps are caught by the numbering below.
  EXPECT_TRUE(WaitFor([&] { return reader.count() >= kSenders * kPerSender; }))
      << "printed " << reader.count();
  // While it waits, the poll deletes what it printed.
  EXPECT_TRUE(WaitFor([&] { return Names(perch("hub") + "/done").empty(); }));
  // Stopping the perch ends the poll and with it the stream the reader thread waits on, without
  // which Finish would not return.
  ASSERT_EQ(Run({"stop", "hub"}).status.code(), 0);
  EXPECT_EQ(poll.Wait().code(), 0);

  std::map<std::string, int> next;  // per sender, the number expected next
  for (const auto& [marker, body] : reader.Finish()) {
    // The prefix "__REPLY_TO__:" has 13 characters and the line feed is one more.
    // "__REPLY_TO__:sender0\n" has 21, so 21 - 14 = 7 are taken from offset 13: "sender0". The
    // next line rebuilds the marker to prove that what was cut off was as assumed.
    std::string sender = marker.substr(13, marker.size() - 14);
    ASSERT_EQ("__REPLY_TO__:" + sender + "\n", marker);
    // next[sender] starts at 0 when a sender is first seen, so a lost, doubled or swapped message
    // fails here.
    EXPECT_EQ(body, sender + " " + std::to_string(next[sender]) + "\n");
    ++next[sender];
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kSenders));
  for (const auto& [sender, count] : next) EXPECT_EQ(count, kPerSender) << sender;
  EXPECT_TRUE(Names(perch("hub") + "/inbox").empty());
}

// Ends senders at random moments and then demands that whatever became visible is whole. How many
// messages got through is left open, since that depends on timing.
TEST_F(DeliveryTest, KilledSenderNeverLeavesAPartialMessageVisible) {
  ASSERT_EQ(Run({"setup", "victim"}).status.code(), 0);
  // 4 MiB makes the send long enough for a kill to land in the middle of it.
  std::string body(4 * 1024 * 1024, 'z');
  body.back() = '\n';
  std::string body_path = home() + "/body";
  std::ofstream(body_path, std::ios::binary) << body;

  std::mt19937 random(std::random_device{}());
  int saved_stdin = ::dup(STDIN_FILENO);
  for (int round = 0; round < 30; ++round) {
    // Spawn hands the child our own stdin, so the body file stands in for it briefly.
    int file = ::open(body_path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(file, STDIN_FILENO);
    ::close(file);
    // Must stay between the two dup2 calls: the child inherits descriptor 0 as it is now. Opening
    // the file anew each round starts every sender at offset 0.
    testkit::Child sender = Start({"send", "victim", "killer"});
    ::dup2(saved_stdin, STDIN_FILENO);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 12000));
    sender.Terminate();
    // Waiting here makes sure no sender is still writing when the directories are examined.
    sender.Wait();
  }
  ::close(saved_stdin);

  for (const char* dir : {"/inbox", "/held"}) {
    for (const std::string& name : Names(perch("victim") + dir)) {
      std::string bytes = ReadFile(perch("victim") + dir + "/" + name);
      std::optional<MessageView> message = DecodeMessage(bytes);
      ASSERT_TRUE(message) << name << " is visible but not complete";
      EXPECT_EQ(message->body, body);
    }
  }
}

TEST_F(DeliveryTest, PollStartedBeforeOrAfterTheMessagePrintsIt) {
  testkit::Child early = Start({"poll", "early", "--setup", "--once"});
  // The poll itself registers the perch, so a delivery before this point could find no perch, or
  // leave a message pending early and test the second case instead.
  WaitUntilPolling("early");
  ASSERT_EQ(Run({"deliver", "early", "sender"}, "to the waiting poll\n").status.code(), 0);
  auto waited = std::move(early).CollectFor(milliseconds(5000));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status.code(), 0);
  EXPECT_EQ(waited->out, "__REPLY_TO__:sender\nto the waiting poll\n");

  ASSERT_EQ(Run({"setup", "late"}).status.code(), 0);
  ASSERT_EQ(Run({"deliver", "late", "sender2"}, "held for later").status.code(), 0);
  auto held = std::move(Start({"poll", "late", "--once"})).CollectFor(milliseconds(5000));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status.code(), 0);
  // The body was sent without a line feed; text mode adds one, so the output still ends in a whole
  // line.
  EXPECT_EQ(held->out, "__REPLY_TO__:sender2\nheld for later\n");
}

TEST_F(DeliveryTest, DeferredSendDoesNotWakeThePollTheNextNormalSendWakesItWithBoth) {
  testkit::Child poll = Start({"poll", "parent", "--setup", "--once"});
  WaitUntilPolling("parent");
  ASSERT_EQ(Run({"send", "parent", "notifier", "--deferred"}, "DEFERRED\n").status.code(), 0);
  // Gives a wrong wake time to show; without the pause the check below could pass just because the
  // poll had not reacted yet.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(poll.TryWait()) << "a deferred send woke the poll";

  ASSERT_EQ(Run({"send", "parent", "notifier"}, "REAL\n").status.code(), 0);
  auto woken = std::move(poll).CollectFor(milliseconds(2000));
  ASSERT_TRUE(woken) << "the normal send did not wake the poll";
  EXPECT_EQ(woken->status.code(), 0);
  // The deferred message comes first because the batch is printed oldest first, whichever message
  // caused the wake.
  EXPECT_EQ(woken->out, "__REPLY_TO__:notifier\nDEFERRED\n__REPLY_TO__:notifier\nREAL\n");
}

TEST_F(DeliveryTest, PollEndsWhenItsPerchIsStoppedOrRemoved) {
  testkit::Child stopped = Start({"poll", "a", "--setup"});
  WaitUntilPolling("a");
  ASSERT_EQ(Run({"stop", "a"}).status.code(), 0);
  auto end = std::move(stopped).CollectFor(milliseconds(2000));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status.code(), 0);
  EXPECT_NE(end->err.find("STOPPED:a"), std::string::npos) << end->err;

  testkit::Child removed = Start({"poll", "b", "--setup"});
  WaitUntilPolling("b");
  fs::remove_all(perch("b"));
  auto gone = std::move(removed).CollectFor(milliseconds(2000));
  ASSERT_TRUE(gone);
  // Removal may be seen first as `ready` going away, which reads as a stop.
  bool told = gone->err.find("GONE:b") != std::string::npos ||
              gone->err.find("STOPPED:b") != std::string::npos;
  // The exit code is left unchecked here because it differs between the two endings: 0 for
  // STOPPED, 1 for GONE.
  EXPECT_TRUE(told) << gone->err;
}

}  // namespace
}  // namespace avik
