/*
 * Runs DrainPending inside the test process on a perch directory filled through StoreMessage, with
 * a plain file or a pipe as the output. Each test stores messages with chosen times, drains, and
 * then compares three things: the DrainResult, the bytes written and what is still pending on
 * disk. The waiter never calls for an end, so these tests cover complete drains and failed
 * outputs, not a poll that is stopped midway.
 */
#include "drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_io.h"
#include "test_home.h"

namespace avik {
namespace {

namespace fs = std::filesystem;

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() + "/perch";
    fs::create_directories(dir_ + "/inbox");
    fd_.Reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    out_path_ = home_.path() + "/out";
    out_.Reset(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  void Store(const std::string& sender, int64_t when, bool deferred, const std::string& body) {
    StoreMessage(fd_.get(), dir_, {sender, when, MessageKind::kMessage, deferred, body});
  }
  // Builds fresh Claims and PollOutput for each call, so a second drain knows only what the first
  // left on disk.
  DrainResult Drain(int out_fd, PollFormat format = PollFormat::kText) {
    Claims claims(fd_.get());
    PollOutput output(out_fd);
    return DrainPending(claims, output, waiter_, format);
  }
  std::string Output() {
    std::ifstream in(out_path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Waits for the output alone, as a poll with no perch to watch would.
  struct OutputWaiter : DrainWaiter {
    // poll counts in milliseconds, so the time is rounded up: a 50 us look becomes 0 + 1 = 1 ms,
    // not a zero timeout that would spin. Returning true means the drain is never told to end.
    bool Wait(struct pollfd& output, int timeout_us) override {
      ::poll(&output, 1, timeout_us < 0 ? -1 : timeout_us / 1000 + 1);
      return true;
    }
  } waiter_;
  TestHome home_;
  std::string dir_, out_path_;
  UniqueFd fd_, out_;
};

TEST_F(DrainTest, PrintsEverythingOldestFirstAndRemovesIt) {
  Store("b", 200, false, "second\n");
  Store("a", 100, true, "first, deferred");
  // The explicit length 8 keeps the zero byte, at which a plain C string would stop. The expected
  // text below needs 23 for the same reason: 15 for the marker line and 8 for the body.
  Store("c", 300, false, std::string("bin\0ary\n", 8));
  DrainResult result = Drain(out_.get());
  EXPECT_EQ(result.printed, 3u);
  EXPECT_FALSE(result.output_failed);
  EXPECT_EQ(Output(), "__REPLY_TO__:a\nfirst, deferred\n__REPLY_TO__:b\nsecond\n" +
                          std::string("__REPLY_TO__:c\nbin\0ary\n", 23));
  EXPECT_EQ(CountPending(fd_.get()), 0u);
  EXPECT_EQ(Drain(out_.get()).printed, 0u);
}

TEST_F(DrainTest, OnlyDeferredPendingIsNotAWake) {
  Store("a", 100, true, "deferred\n");
  EXPECT_EQ(Drain(out_.get()).printed, 0u);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(CountPending(fd_.get()), 1u);
}

TEST_F(DrainTest, ClosedOutputLeavesMessagesPending) {
  Store("a", 100, false, "kept\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  // Without this the write to a pipe with no reader would kill the test process by signal before
  // EPIPE could be reported.
  signal(SIGPIPE, SIG_IGN);
  DrainResult result = Drain(write_end.get());
  EXPECT_TRUE(result.output_failed);
  EXPECT_EQ(result.output_errno, EPIPE);
  EXPECT_EQ(result.printed, 0u);
  EXPECT_EQ(CountPending(fd_.get()), 1u);
}

TEST_F(DrainTest, UndecodableFileIsMovedAsideNotPrinted) {
  Store("a", 200, false, "good\n");
  // The file breaks off after its sender line, so it cannot be decoded. The good message must
  // still be printed: one bad file costs a warning, not the batch.
  std::ofstream(dir_ + "/inbox/00000000000000000100.1.bad") << "avik-message 1\nfrom x\n";
  DrainResult result = Drain(out_.get());
  EXPECT_EQ(result.printed, 1u);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(Output(), "__REPLY_TO__:a\ngood\n");
  EXPECT_TRUE(fs::exists(dir_ + "/corrupt/00000000000000000100.1.bad"));
}

TEST_F(DrainTest, LargeBacklogGoesOutInPiecesAllOnce) {
  // Thirty bodies of 102,400 bytes come to nearly three times kFlushBytes, so the drain has to
  // send several pieces.
  std::string body(100 * 1024, 'x');
  body.back() = '\n';
  for (int i = 0; i < 30; ++i) Store("s", 1000 + i, false, body);
  DrainResult result = Drain(out_.get());
  EXPECT_EQ(result.printed, 30u);
  // Each marker line "__REPLY_TO__:s\n" takes 15 bytes and the bodies already end in a line feed,
  // so the total is 30 * 102,415 = 3,072,450.
  EXPECT_EQ(Output().size(), 30 * (body.size() + 15));
  EXPECT_EQ(CountPending(fd_.get()), 0u);
}

}  // namespace
}  // namespace avik
