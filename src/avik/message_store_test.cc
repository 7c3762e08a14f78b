/*
 * Tests the message format and the store on a real folder. The codec tests turn a Message into
 * bytes and back, then give DecodeMessage damaged or contradictory input that it has to refuse.
 * The store tests share a fixture that makes a perch folder and keeps a descriptor to it open;
 * they write through StoreMessage and check the outcome through the listing functions and by
 * looking at the folders directly.
 */
#include "message_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "avik_error.h"
#include "stale_temps.h"
#include "test_home.h"

namespace avik {
namespace {

namespace fs = std::filesystem;

// The length is given because a plain literal would end at the NUL. The 12 bytes include that NUL,
// invalid UTF-8 and an empty line, none of which may matter in a body.
const std::string kBinary("a\0b\xff\xfe\n\n\xc3(end", 12);

TEST(MessageCodecTest, RoundTripsAnyBody) {
  // The last body looks like header lines. It survives because the header ends at the first empty
  // line and the rest is taken as it is.
  for (const std::string& body : {std::string("hello\n"), kBinary, std::string("no newline"),
                                  std::string("length 3\n\nfrom x\n")}) {
    Message m{"sender-1", 1234567890123456789, MessageKind::kReply, true, body};
    const std::string encoded = EncodeMessage(m);  // the view points into it
    auto back = DecodeMessage(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sender, m.sender);
    EXPECT_EQ(back->sent_nanos, m.sent_nanos);
    EXPECT_EQ(back->kind, MessageKind::kReply);
    EXPECT_TRUE(back->deferred);
    EXPECT_EQ(back->body, body);
  }
}

TEST(MessageCodecTest, RefusesAnythingIncomplete) {
  std::string full = EncodeMessage({"s", 5, MessageKind::kMessage, false, "body"});
  EXPECT_TRUE(DecodeMessage(full));
  // Every strict prefix, as a torn write would leave it, is refused, and so is a tail.
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(DecodeMessage(full.substr(0, n))) << n;
  EXPECT_FALSE(DecodeMessage(full + "x"));
  EXPECT_FALSE(DecodeMessage("avik-message 1\nsent 5\nlength 0\n\n"));  // no sender
  EXPECT_FALSE(DecodeMessage("other 1\nfrom s\nsent 5\nlength 0\n\n"));
}

// Every field the decoder reads is checked: a file that holds a wrong one is not a
// message, so it cannot reach a reader as one.
TEST(MessageCodecTest, RefusesInvalidFields) {
  // Supplies a correct first line, length and body, so a refusal can only come from the header
  // lines under test.
  auto with = [](const std::string& header) {
    return "avik-message 1\n" + header + "length 2\n\nhi";
  };
  // The line "x y" has an unknown key and is skipped.
  EXPECT_TRUE(DecodeMessage(with("from ok-1\nsent 0\nkind reply\ndeferred 1\nx y\n")));
  EXPECT_TRUE(DecodeMessage(with("from ok-1\nsent 5\n")));  // kind and deferred default
  for (const std::string& header : std::vector<std::string>{
           "from b\xc3(ad\nsent 5\n",  // not UTF-8
           "from a b\nsent 5\n",       // not an id
           "from \nsent 5\n",          // empty
           "from .hidden\nsent 5\n",   // not an id
           "from " + std::string(65, 'a') + "\nsent 5\n",
           "from ok\nsent -5\n",
           "from ok\nsent 5x\n",
           "from ok\nsent 5\nkind memo\n",
           "from ok\nsent 5\ndeferred yes\n",
           "from ok\nfrom boss\nsent 5\n",  // said twice
           "from ok\nsent 5\nsent 6\n",
           "from ok\nsent 5\nkind reply\nkind message\n",
       }) {
    EXPECT_FALSE(DecodeMessage(with(header))) << header;
  }
  // Both lengths fit the body, so the repetition alone causes the refusal.
  EXPECT_FALSE(DecodeMessage("avik-message 1\nfrom ok\nsent 5\nlength 2\nlength 2\n\nhi"));
}

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() + "/perch";
    // Only inbox/ is made here; StoreMessage creates the other folders it needs.
    fs::create_directories(dir_ + "/inbox");
    fd_.Reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_.valid());
  }
  std::string Store(const std::string& sender, int64_t when, bool deferred, std::string body) {
    return StoreMessage(fd_.get(), dir_, {sender, when, MessageKind::kMessage, deferred, body});
  }
  // A folder that does not exist gives an empty list. The order of directory_iterator is
  // unspecified, so callers compare at most one name.
  std::vector<std::string> Names(const std::string& sub) {
    std::vector<std::string> names;
    if (fs::exists(dir_ + "/" + sub)) {
      for (auto& e : fs::directory_iterator(dir_ + "/" + sub)) names.push_back(e.path().filename());
    }
    return names;
  }

  TestHome home_;
  std::string dir_;
  UniqueFd fd_;
};

TEST_F(MessageStoreTest, NormalGoesToInboxDeferredToHeldNothingLeftInTmp) {
  std::string a = Store("alice", 100, false, kBinary);
  std::string b = Store("bob", 200, true, "later\n");
  EXPECT_EQ(Names("inbox"), std::vector<std::string>{a});
  EXPECT_EQ(Names("held"), std::vector<std::string>{b});
  EXPECT_TRUE(Names("tmp").empty());
  std::ifstream in(dir_ + "/inbox/" + a, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(DecodeMessage(bytes)->body, kBinary);
  EXPECT_EQ(CountPending(fd_.get()), 2u);
  EXPECT_TRUE(HasHeardFrom(fd_.get(), "alice"));
  EXPECT_TRUE(HasHeardFrom(fd_.get(), "bob"));
  EXPECT_FALSE(HasHeardFrom(fd_.get(), "carol"));
  // The path senders/.. does exist, being the perch itself, so it is the id check in HasHeardFrom
  // that makes this false.
  EXPECT_FALSE(HasHeardFrom(fd_.get(), ".."));
}

TEST_F(MessageStoreTest, PendingIsOrderedBySendTimeAcrossInboxAndHeld) {
  Store("s", 300, false, "3");
  Store("s", 100, true, "1");
  Store("s", 200, false, "2");
  // The same instant twice: distinct names, and an order that does not change.
  std::string x = Store("s", 400, false, "x");
  // Names with the same time and process differ in their random part, so either may sort first.
  // The test therefore compares two listings with each other and does not expect x before y.
  std::string y = Store("s", 400, false, "y");
  EXPECT_NE(x, y);
  auto pending = ListPending(fd_.get(), true);
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_TRUE(pending[0].held);
  EXPECT_EQ(pending[0].name.substr(0, 20), "00000000000000000100");
  EXPECT_EQ(pending[1].name.substr(0, 20), "00000000000000000200");
  EXPECT_EQ(pending[2].name.substr(0, 20), "00000000000000000300");
  EXPECT_EQ(ListPending(fd_.get(), true)[3].name, pending[3].name);
  EXPECT_EQ(ListPending(fd_.get(), false).size(), 4u);
}

TEST_F(MessageStoreTest, FailedWriteLeavesNothingBehind) {
  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which would end the test process; when it is ignored, the
  // write fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so the old one can be restored afterwards.
  struct rlimit small = {4096, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The header fits within 4096 bytes but the 64 KiB body does not, so StoreMessage fails before
  // publishing and has to unlink its temporary file.
  EXPECT_THROW(Store("s", 1, false, std::string(64 * 1024, 'x')), Error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(Names("inbox").empty());
  EXPECT_TRUE(Names("tmp").empty());
}

TEST_F(MessageStoreTest, SweepRemovesOnlyOldTemps) {
  fs::create_directories(dir_ + "/tmp");
  std::ofstream(dir_ + "/tmp/old") << "partial";
  std::ofstream(dir_ + "/tmp/new") << "partial";
  struct utimbuf times {
    // Access and modification times of 1000 s after the epoch, far beyond the 3600 s allowed
    // below, while "new" has just been written.
    1000, 1000
  };
  ::utime((dir_ + "/tmp/old").c_str(), &times);
  SweepStaleTemps(fd_.get(), 3600);
  EXPECT_EQ(Names("tmp"), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace avik
