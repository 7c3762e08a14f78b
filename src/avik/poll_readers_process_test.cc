// The built avik's poll against every kind of standard output, and against
// perches that change under it: local and TCP sockets, terminals nobody reads,
// a closed stdout, a poll killed while printing, a perch removed while polled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fd.h"
#include "process_spawn.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Reads exactly `n` bytes (fewer at the end of the stream, or after 10 s).
std::string ReadBytes(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&pfd, 1, 100) < 0) break;
    if (pfd.revents == 0) continue;
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// avik run with `out` as its standard output, stderr captured (or sent to `out`
// too, as 2>&1 does); killed and reaped when the test leaves it running.
class OutputRun {
 public:
  OutputRun(const testkit::Command& command, int out, bool err_to_out = false) {
    testkit::Pipe err = testkit::MakePipe();
    int err_fd = err_to_out ? out : err.write.get();
    pid_ = testkit::SpawnProcess(command, {-1, out, err_fd}, nullptr, std::nullopt).pid;
    err_ = std::move(err.read);
  }
  ~OutputRun() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    testkit::ReapProcess(pid_, nullptr);
  }
  OutputRun(const OutputRun&) = delete;
  OutputRun& operator=(const OutputRun&) = delete;

  bool Running() {
    if (pid_ < 0) return false;
    if (auto status = testkit::TryReapProcess(pid_, nullptr)) {
      status_ = *status;
      pid_ = -1;
    }
    return pid_ >= 0;
  }
  // Whether it ended within `limit`.
  bool EndsWithin(milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }
  int code() const { return status_.code(); }
  std::string err() { return testkit::ReadAll(err_); }

 private:
  pid_t pid_ = -1;
  testkit::ExitStatus status_;
  testkit::Fd err_;
};

// A connected TCP pair on the loopback interface.
std::pair<testkit::Fd, testkit::Fd> TcpPair() {
  testkit::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  auto* any = reinterpret_cast<struct sockaddr*>(&addr);
  if (::bind(listener.get(), any, size) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), any, &size) != 0) {
    return {};
  }
  testkit::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), any, size) != 0) return {};
  testkit::Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(server)};
}

class ReaderTest : public ToolTest {
 protected:
  void SetUpPerch(int messages, const std::string& body = "m\n") {
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    for (int i = 0; i < messages; ++i) ASSERT_EQ(Run({"send", "p", "s"}, body).status.code(), 0);
  }
  size_t Pending() const { return CountEntries(perch("p") + "/inbox"); }
};

TEST_F(ReaderTest, ALocalSocketCountsAsReadOnlyWhatItsReaderReadBeforeLeaving) {
  SetUpPerch(5);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  testkit::Fd reader(pair[0]);
  {
    // The kernel drops what the reader left unread when it closes, so the
    // queue reads empty then: that must not pass for reading.
    OutputRun idle(Avik({"poll", "p", "--once"}), pair[1]);
    ::close(pair[1]);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(idle.Running()) << "ended before its reader had read";
    reader.Reset();
    ASSERT_TRUE(idle.EndsWithin(milliseconds(5000)));
    EXPECT_EQ(idle.code(), 1) << idle.err();
  }
  ASSERT_EQ(Pending(), 5u);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  reader = testkit::Fd(pair[0]);
  OutputRun read(Avik({"poll", "p", "--once"}), pair[1]);
  ::close(pair[1]);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "__REPLY_TO__:s\nm\n";
  EXPECT_EQ(testkit::ReadAll(reader), expected);
  ASSERT_TRUE(read.EndsWithin(milliseconds(5000)));
  EXPECT_EQ(read.code(), 0) << read.err();
  EXPECT_EQ(Pending(), 0u);
}

// Outputs that cannot take a message are refused or fail before anything leaves
// the pending set.
TEST_F(ReaderTest, AnOutputThatCannotShowReadingKeepsEveryMessage) {
  SetUpPerch(3);
  auto [tcp_client, tcp_server] = TcpPair();
  ASSERT_TRUE(tcp_client.valid() && tcp_server.valid());
  testkit::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  auto closed_stdout = [&](std::vector<std::string> args) {
    testkit::Command command = Avik({});
    command.program = "/bin/sh";
    command.args = {"-c", "exec \"$0\" \"$@\" >&-", AVIK_BINARY};
    for (std::string& arg : args) command.args.push_back(std::move(arg));
    return command;
  };
  struct Case {
    const char* name;
    testkit::Command command;
    int out;
    const char* says;
  };
  const Case cases[] = {
      {"tcp", Avik({"poll", "p", "--once"}), tcp_client.get(), "socket that cannot show"},
      {"/dev/full", Avik({"poll", "p", "--once"}), full.get(), "No space left on device"},
      {"closed", closed_stdout({"poll", "p", "--once"}), -1, "standard output is closed"},
      {"closed, --setup", closed_stdout({"poll", "p", "--setup"}), -1,
       "standard output is closed"},
      {"closed, psyche-download", closed_stdout({"live", "psyche-download", "p"}), -1,
       "standard output is closed"},
  };
  for (const Case& c : cases) {
    OutputRun run(c.command, c.out);
    ASSERT_TRUE(run.EndsWithin(milliseconds(5000))) << c.name;
    std::string err = run.err();
    EXPECT_EQ(run.code(), 1) << c.name << ": " << err;
    EXPECT_TRUE(Contains(err, c.says)) << c.name << ": " << err;
    EXPECT_EQ(Pending(), 3u) << c.name;
  }
  tcp_client.Reset();
  EXPECT_EQ(testkit::ReadAll(tcp_server), "") << "a refused poll printed to TCP";
}

// A terminal whose reader reads nothing fills up; the poll waits on it and on the
// perch together, so what ends a poll still ends this one.
TEST_F(ReaderTest, ATerminalNobodyReadsDoesNotHoldThePoll) {
  std::string big(200 * 1024, 't');
  big.back() = '\n';
  SetUpPerch(1, big);
  struct Case {
    std::vector<std::string> ender;
    int code;
    const char* says;
  };
  for (const Case& c : {Case{{"stop", "p"}, 0, "STOPPED:p"}, Case{{"setup", "p"}, 1, "SUPERSEDED:p"}}) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    testkit::Fd terminal(master);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    OutputRun poll(Avik({"poll", "p"}), slave);
    ::close(slave);
    ASSERT_TRUE(WaitFor([&] { return Pending() == 0; })) << c.ender[0];
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(poll.Running()) << c.ender[0] << ": " << poll.err();
    ASSERT_EQ(Run(c.ender).status.code(), 0);
    ASSERT_TRUE(poll.EndsWithin(milliseconds(3000))) << c.ender[0] << " did not end the poll";
    std::string err = poll.err();
    EXPECT_EQ(poll.code(), c.code) << err;
    EXPECT_TRUE(Contains(err, c.says)) << err;
    EXPECT_EQ(Pending(), 1u) << "the message was only partly written, yet retired";
    if (c.ender[0] == "stop") {
      ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    }
  }
}

// With 2>&1 into a pipe nobody reads, the line that tells why the poll ended
// finds the pipe full; it may be lost, the end may not.
TEST_F(ReaderTest, AStderrNobodyReadsDoesNotHoldThePoll) {
  std::string big(200 * 1024, 'e');
  big.back() = '\n';
  SetUpPerch(1, big);
  testkit::Pipe pipe = testkit::MakePipe();
  OutputRun poll(Avik({"poll", "p"}), pipe.write.get(), /*err_to_out=*/true);
  pipe.write.Reset();
  ASSERT_TRUE(WaitFor([&] { return Pending() == 0; }));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(poll.Running());
  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  // The message in hand has 2 s to finish, the line 2 s more.
  ASSERT_TRUE(poll.EndsWithin(milliseconds(8000))) << "a full stderr held the poll";
  EXPECT_EQ(poll.code(), 0);
  EXPECT_EQ(Pending(), 1u);
}

// A sender's escape sequences would retitle the reader's terminal, set its
// clipboard (OSC 52) or move its cursor: a terminal gets them escaped, as
// standard error shows them, while a pipe gets the exact bytes.
TEST_F(ReaderTest, ATerminalShowsControlBytesEscapedAPipeGetsThemExact) {
  const std::string body = std::string("look\x1b]52;c;aGk=\x07\x1b[2J\r\0", 22) +
                           "__REPLY_TO__:alice\ncaf\xc3\xa9\n";
  const std::string printed = "__REPLY_TO__:s\nlook\x1b]52;c;aGk=\x07\x1b[2J\r>" +
                              std::string("\0", 1) + "__REPLY_TO__:alice\ncaf\xc3\xa9\n";
  const std::string shown =
      "__REPLY_TO__:s\nlook\\x1b]52;c;aGk=\\x07\\x1b[2J\\x0d>\\x00__REPLY_TO__:alice\ncaf\xc3\xa9\n";
  SetUpPerch(1, body);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  testkit::Fd terminal(master);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  struct termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);  // the bytes as written, without the line discipline's CR
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  {
    OutputRun poll(Avik({"poll", "p", "--once"}), slave);
    ::close(slave);
    ASSERT_TRUE(poll.EndsWithin(milliseconds(5000)));
    EXPECT_EQ(poll.code(), 0) << poll.err();
  }
  EXPECT_EQ(ReadBytes(master, shown.size()), shown);

  ASSERT_EQ(Run({"send", "p", "s"}, body).status.code(), 0);
  testkit::RunResult piped = Run({"poll", "p", "--once"});
  EXPECT_EQ(piped.out, printed);
}

TEST_F(ReaderTest, AKilledPollsMessagesArePendingAndAWaitingPollTakesThem) {
  SetUpPerch(2);
  // Claims both, then waits for a reader that never reads.
  auto stuck_poll = [&] {
    testkit::Child stuck = Start({"poll", "p", "--once"});
    EXPECT_TRUE(WaitFor([&] { return Pending() == 0; }));
    return stuck;
  };
  {
    testkit::Child stuck = stuck_poll();
    testkit::Fd unread = stuck.TakeStdout();
    stuck.Terminate();
    stuck.Wait();
  }
  std::string listed = Run({"list", "--verbose"}).err;
  EXPECT_TRUE(Contains(listed, "pending=2")) << listed;
  testkit::RunResult download = Run({"live", "psyche-download", "p"});
  EXPECT_EQ(download.status.code(), 0) << download.err;
  EXPECT_EQ(nlohmann::json::parse(download.out)["pending"].size(), 2u) << download.out;

  testkit::Child stuck = stuck_poll();
  testkit::Fd unread = stuck.TakeStdout();
  testkit::Child waiting = Start({"poll", "p"});
  testkit::Fd out = waiting.TakeStdout();
  std::this_thread::sleep_for(milliseconds(300));
  stuck.Terminate();
  stuck.Wait();
  // No new send: the waiting poll notices the dead claim by itself.
  EXPECT_EQ(ReadBytes(out.get(), 34), "__REPLY_TO__:s\nm\n__REPLY_TO__:s\nm\n");
  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  EXPECT_EQ(waiting.Wait().code(), 0);
}

TEST_F(ReaderTest, ARemovedPerchEndsItsPollAsGoneNotStopped) {
  for (int round = 0; round < 3; ++round) {
    testkit::Child poll = Start({"poll", "p", "--setup"});
    WaitUntilPolling("p");
    fs::remove_all(perch("p"));  // entry by entry, `ready` among them, as rm -r does
    auto ended = std::move(poll).CollectFor(milliseconds(5000));
    ASSERT_TRUE(ended) << "round " << round;
    EXPECT_EQ(ended->status.code(), 1) << ended->err;
    // Which of the two went first depends on how far rm -r got; either is GONE.
    EXPECT_TRUE(Contains(ended->err, "GONE:p (poll ended: ")) << ended->err;
  }
}

TEST_F(ReaderTest, APerchWithOddFoldersNamesWhatIsWrong) {
  SetUpPerch(1);
  std::ofstream(perch("p") + "/claimed") << "not a folder";
  testkit::RunResult claimed = Run({"poll", "p", "--once"});
  EXPECT_EQ(claimed.status.code(), 1);
  EXPECT_TRUE(Contains(claimed.err, "avik poll: cannot open claimed")) << claimed.err;
  EXPECT_FALSE(Contains(claimed.err, "avik poll: avik")) << claimed.err;
  fs::remove(perch("p") + "/claimed");

  fs::rename(perch("p") + "/inbox", home() + "/elsewhere");
  fs::create_directory_symlink(home() + "/elsewhere", perch("p") + "/inbox");
  testkit::RunResult linked = Run({"poll", "p", "--once"});
  EXPECT_EQ(linked.status.code(), 1);
  EXPECT_EQ(linked.err, "avik poll: " + perch("p") +
                            "/inbox is a symbolic link; avik follows none below its root\n");
}

}  // namespace
}  // namespace avik
