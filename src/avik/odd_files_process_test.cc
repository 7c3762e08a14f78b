// The built avik among files that someone other than avik wrote, or left half
// written: messages with fields no sender could give, files that cannot be moved
// aside, a LIVE_AGENT_IDS.json nested to crash a parser, names and paths that
// carry terminal controls, temp files of writers that were killed, and session
// ids that are not ids.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fd.h"
#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// No byte a terminal would act on: only printable ASCII and line feeds.
bool IsPlain(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\n' || (u >= 0x20 && u < 0x7f);
  });
}

// A pid that belonged to a process which has ended and been reaped.
pid_t DeadPid() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr), 0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class OddFilesTest : public ToolTest {
 protected:
  std::string Message(const std::string& from_line, const std::string& body) {
    return "avik-message 1\n" + from_line + "\nsent 5\nkind message\ndeferred 0\nlength " +
           std::to_string(body.size()) + "\n\n" + body;
  }
};

// A file whose sender is not an id (here not even UTF-8) is not a message: it is
// moved aside once and the messages behind it are delivered, in JSON too.
TEST_F(OddFilesTest, AFileWithAnInvalidFieldIsMovedAsideAndTheRestDelivered) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  WriteFile(perch("p") + "/inbox/00000000000000000001.1.bad", Message("from b\xff\xfe", "x\n"));
  WriteFile(perch("p") + "/inbox/00000000000000000002.1.kind",
            "avik-message 1\nfrom ok\nsent 5\nkind memo\nlength 1\n\nx");
  ASSERT_EQ(Run({"send", "p", "good"}, "hello\n").status.code(), 0);
  testkit::RunResult polled = Run({"poll", "p", "--once", "--json"});
  EXPECT_EQ(polled.status.code(), 0) << polled.err;
  EXPECT_FALSE(Contains(polled.err, "internal error")) << polled.err;
  EXPECT_EQ(CountOf(polled.err, "is not a valid message"), 2u) << polled.err;
  ASSERT_EQ(CountOf(polled.out, "\n"), 1u) << polled.out;
  EXPECT_EQ(nlohmann::json::parse(polled.out)["body"], "hello\n");
  EXPECT_TRUE(fs::exists(perch("p") + "/corrupt/00000000000000000001.1.bad"));
  EXPECT_TRUE(fs::exists(perch("p") + "/corrupt/00000000000000000002.1.kind"));
}

// corrupt/ is a plain file: the bad file cannot be moved there. It is reported
// once, with the real cause, and passed over; the poll neither spins nor stops
// delivering.
TEST_F(OddFilesTest, AFileThatCannotBeMovedAsideIsReportedOnceAndPassedOver) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  WriteFile(perch("p") + "/corrupt", "in the way");
  WriteFile(perch("p") + "/inbox/00000000000000000001.1.bad", "not a message");
  testkit::Child poll = Start({"poll", "p"});
  testkit::Fd out = poll.TakeStdout();
  WaitUntilPolling("p");
  // Each is read as it comes: a message counts as delivered once read.
  for (const std::string body : {"first\n", "second\n"}) {
    ASSERT_EQ(Run({"send", "p", "s"}, body).status.code(), 0);
    EXPECT_EQ(ReadBytes(out, 15 + body.size()), "__REPLY_TO__:s\n" + body);
  }
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(Run({"stop", "p"}).status.code(), 0);
  auto ended = std::move(poll).CollectFor(milliseconds(5000));
  ASSERT_TRUE(ended);
  EXPECT_EQ(CountOf(ended->err, "\n"), 2u) << ended->err;  // the report and STOPPED
  EXPECT_TRUE(Contains(ended->err,
                       "inbox/00000000000000000001.1.bad is not a valid message "
                       "(not in the message format) and cannot be moved to "
                       "corrupt/: Not a directory;"))
      << ended->err;
  EXPECT_TRUE(fs::exists(perch("p") + "/inbox/00000000000000000001.1.bad"));
}

// A name of NAME_MAX bytes leaves no room for the claim's prefix. It is set aside
// once, like any bad file, and the messages behind it are delivered, whether or
// not corrupt/ can take it.
TEST_F(OddFilesTest, AFileNamedAtNameMaxIsSetAsideAndTheRestDelivered) {
  const std::string name = "00000000000000000001." + std::string(255 - 21, 'n');
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "corrupt/ is a plain file" : "corrupt/ can be made");
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
    if (blocked) WriteFile(perch("p") + "/corrupt", "in the way");
    WriteFile(perch("p") + "/inbox/" + name, "long");
    ASSERT_EQ(Run({"send", "p", "s"}, "one\n").status.code(), 0);
    testkit::RunResult polled = Run({"poll", "p", "--once"});
    EXPECT_EQ(polled.status.code(), 0) << polled.err;
    EXPECT_EQ(polled.out, "__REPLY_TO__:s\none\n");
    EXPECT_EQ(CountOf(polled.err, "\n"), 1u) << polled.err;
    EXPECT_TRUE(Contains(polled.err, name + " is not a valid message (its name is too long)"))
        << polled.err;
    EXPECT_EQ(fs::exists(perch("p") + "/corrupt/" + name), !blocked);
    EXPECT_EQ(fs::exists(perch("p") + "/inbox/" + name), blocked);
    // Nothing is stalled behind it for the next poll either.
    ASSERT_EQ(Run({"send", "p", "s"}, "two\n").status.code(), 0);
    EXPECT_EQ(Run({"poll", "p", "--once"}).out, "__REPLY_TO__:s\ntwo\n");
    fs::remove_all(perch("p"));
  }
}

// Nested 100,000 deep, the file is malformed like any other: left alone, and
// every live command that would update it goes on.
TEST_F(OddFilesTest, ADeeplyNestedLiveIdsFileIsLeftAlone) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  fs::create_directories(home() + "/.claude");
  const std::string ids = home() + "/.claude/LIVE_AGENT_IDS.json";
  const size_t depth = 100000;
  for (const std::string& text :
       {std::string(depth, '[') + std::string(depth, ']'),
        "{\"ids\":" + std::string(depth, '[') + std::string(depth, ']') + "}"}) {
    WriteFile(ids, text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"live", "psyche-download", "p"},
          std::vector<std::string>{"live", "signoff", "p", "true"}}) {
      testkit::RunResult run = Run(args, "hi\n");
      EXPECT_EQ(run.status.signal(), 0) << args[1];
      EXPECT_EQ(run.status.code(), 0) << args[1] << run.err;
      EXPECT_TRUE(Contains(run.err, "LIVE_AGENT_IDS.json is not a JSON object; left alone"))
          << run.err;
    }
    EXPECT_EQ(ReadFile(ids), text);
    ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  }
}

// Names in the perch and paths from the environment carry escapes; stderr shows
// them as text.
TEST_F(OddFilesTest, NoDiagnosticPassesTerminalControls) {
  const std::string evil = "x\x1b]2;pwned\x07\x1b[31mRED\r\xc2\x9b";
  const std::string evil_home = home() + "/" + evil;
  fs::create_directories(evil_home);
  testkit::Command setup = Avik({"setup", "p"});
  setup.Env("HOME", evil_home).Env("QVT_HOME", evil_home + "/.qvt");
  ASSERT_EQ(testkit::Run(setup).status.code(), 0);
  WriteFile(evil_home + "/.qvt/avikery/p/inbox/" + evil, "junk");
  fs::create_directories(evil_home + "/.claude/LIVE_AGENT_IDS.json");  // unreadable
  fs::create_directories(evil_home + "/.qvt/avikery/victim");
  fs::create_symlink(evil_home + "/.qvt/avikery/victim", evil_home + "/.qvt/avikery/link");
  ASSERT_EQ(testkit::Run(Avik({"send", "p", "s"})
                             .Env("HOME", evil_home)
                             .Env("QVT_HOME", evil_home + "/.qvt")
                             .Input("hi\n"))
                .status.code(),
            0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"poll", "p", "--once"},
                                               {"live", "psyche-download", "p"},
                                               {"list", "--all"}}) {
    testkit::Command command = Avik(args);
    command.Env("HOME", evil_home).Env("QVT_HOME", evil_home + "/.qvt");
    testkit::RunResult run = testkit::Run(command);
    EXPECT_FALSE(run.err.empty()) << args[0];
    EXPECT_TRUE(IsPlain(run.err)) << args[0] << ": " << testing::PrintToString(run.err);
    EXPECT_TRUE(Contains(run.err, "\\x1b]2;pwned\\x07")) << args[0] << ": " << run.err;
  }
}

// A writer killed between writing a temp file and renaming it: the next writer
// there removes it, and leaves the temps of writers that live.
TEST_F(OddFilesTest, TempFilesOfDeadWritersAreSwept) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  fs::create_directories(home() + "/.claude");
  const std::string dead = std::to_string(DeadPid()), live = std::to_string(::getpid());
  const std::vector<std::string> dead_temps = {
      perch("p") + "/.info.json.tmp." + dead + ".0011aabb",
      perch("p") + "/.ready.tmp." + dead + ".0011aabb",
      perch("p") + "/tmp/00000000000000000001." + dead + ".0011aabb",
      home() + "/.claude/.LIVE_AGENT_IDS.json.tmp." + dead + ".0011aabb"};
  const std::vector<std::string> kept = {
      perch("p") + "/.info.json.tmp." + live + ".0011aabb",
      home() + "/.claude/.LIVE_AGENT_IDS.json.tmp." + live + ".0011aabb",
      perch("p") + "/.other.tmp." + dead + ".0011aabb", perch("p") + "/info.json.tmp." + dead};
  fs::create_directories(perch("p") + "/tmp");
  for (const std::string& path : dead_temps) WriteFile(path, "partial");
  for (const std::string& path : kept) WriteFile(path, "partial");
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  ASSERT_EQ(Run({"live", "psyche-download", "p"}).status.code(), 0);
  for (const std::string& path : dead_temps) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A session id with a C1 control is as malformed as one with a C0 control, and a
// malformed AVIK_SESSION_ID is a usage error wherever it is read.
TEST_F(OddFilesTest, AMalformedSessionIdIsAUsageError) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  for (const std::string& sid : {std::string("s\xc2\x85"), std::string("s\xc2\x9b"),
                                 std::string("s\x1b"), std::string("s\xff")}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"setup", "q"},
                                                 {"send", "p"},
                                                 {"reply", "p"},
                                                 {"live", "commune"},
                                                 {"reboot"}}) {
      testkit::Command command = Avik(args);
      command.Env("AVIK_SESSION_ID", sid).Input("hi\n");
      testkit::RunResult run = testkit::Run(command);
      EXPECT_EQ(run.status.code(), 2) << args[0] << " " << testing::PrintToString(sid) << run.err;
      EXPECT_TRUE(Contains(run.err, "invalid session id")) << run.err;
      EXPECT_TRUE(IsPlain(run.err)) << testing::PrintToString(run.err);
    }
  }
  EXPECT_EQ(Run({"session-resume", "--session", "s\xc2\x80"}).status.code(), 2);
}

}  // namespace
}  // namespace avik
