// The built avik keeps its files bounded: printed messages, files that are not
// messages, temp files of dead writers, big backlogs and hostile session ids.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tool_fixture.h"

namespace avik {
namespace {

namespace fs = std::filesystem;

// Direct entries only, folders included; a missing folder counts as empty, because a
// directory_iterator on it would throw.
size_t Count(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Files below dir, at any depth.
size_t CountFiles(const std::string& dir) {
  size_t files = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& entry : fs::recursive_directory_iterator(dir)) files += entry.is_regular_file();
  return files;
}

// Hides the fixture's function of the same name for the code in this unnamed namespace.
bool Contains(const std::string& text, const std::string& token) {
  return text.find(token) != std::string::npos;
}

using StoreTest = ToolTest;

TEST_F(StoreTest, PrintedMessagesDoNotPileUpInSteadyUse) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  // Ten rounds print 200 messages in all, so the bound of 40 below fails if more than a fifth of
  // them are still kept after the last poll.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Run({"send", "p", "s"}, "m\n").status.code(), 0);
    ASSERT_EQ(Run({"poll", "p", "--once"}).status.code(), 0);
  }
  EXPECT_LE(CountFiles(perch("p") + "/done"), 40u) << "printed messages pile up";
}

TEST_F(StoreTest, FilesThatAreNoMessagesAreMovedAsideOnce) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  fs::create_directories(perch("p") + "/inbox/00000000000000000001.1.dir");
  std::ofstream(perch("p") + "/inbox/00000000000000000002.1.big").flush();
  // Grows the empty file to 17 MiB without writing the bytes, one MiB more than the largest body.
  fs::resize_file(perch("p") + "/inbox/00000000000000000002.1.big", 17 * 1024 * 1024);
  ASSERT_EQ(Run({"send", "p", "s"}, "real\n").status.code(), 0);

  // One poll has to report both bad entries and still print the real message on a clean stdout.
  testkit::RunResult first = Run({"poll", "p", "--once"});
  EXPECT_EQ(first.out, "__REPLY_TO__:s\nreal\n");
  EXPECT_TRUE(Contains(first.err, "1.dir is not a valid message")) << first.err;
  EXPECT_TRUE(Contains(first.err, "1.big is not a valid message")) << first.err;
  EXPECT_EQ(Count(perch("p") + "/corrupt"), 2u);
  // The entries moved aside must no longer count as waiting.
  EXPECT_TRUE(Contains(Run({"list", "--verbose"}).err, "pending=0"));

  // A fresh message gives the second poll something to print, so its empty stderr shows that the
  // bad entries were not met again.
  ASSERT_EQ(Run({"send", "p", "s"}, "next\n").status.code(), 0);
  testkit::RunResult second = Run({"poll", "p", "--once"});
  EXPECT_EQ(second.out, "__REPLY_TO__:s\nnext\n");
  EXPECT_EQ(second.err, "") << "warned again about a file already moved aside";
}

TEST_F(StoreTest, ATempFileOfADeadWriterIsSweptByTheNextSend) {
  ASSERT_EQ(Run({"setup", "p"}).status.code(), 0);
  testkit::Command true_command;
  true_command.program = "/bin/true";
  testkit::Child ended = testkit::Spawn(true_command);
  std::string dead = std::to_string(ended.pid());
  // Waiting reaps the child; until then its pid would still belong to a zombie process.
  ended.Wait();
  fs::create_directories(perch("p") + "/tmp");
  std::string orphan = perch("p") + "/tmp/01000000000000000000." + dead + ".00000000";
  // This test's own pid, which lives through the send. Both files are new, so age cannot explain
  // why one goes and the other stays.
  std::string alive =
      perch("p") + "/tmp/01000000000000000000." + std::to_string(::getpid()) + ".00000000";
  std::ofstream(orphan) << "partial";
  std::ofstream(alive) << "partial";
  ASSERT_EQ(Run({"send", "p", "s"}, "m\n").status.code(), 0);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(alive)) << "swept a temp file whose writer still runs";
}

TEST_F(StoreTest, SessionIdsThatCannotBeStoredAreRefused) {
  // One id is not UTF-8 (a lone 0xE9), one is 70 KiB long and one holds a line break.
  for (const std::string& sid :
       {std::string("caf\xe9"), std::string(70 * 1024, 's'), std::string("a\nb")}) {
    testkit::Command setup = Avik({"setup", "p"});
    setup.Env("AVIK_SESSION_ID", sid);
    testkit::RunResult result = testkit::Run(setup);
    EXPECT_EQ(result.status.code(), 2);
    EXPECT_TRUE(Contains(result.err, "invalid session id")) << result.err;
    EXPECT_FALSE(fs::exists(perch("p"))) << "a refused setup left a perch";
  }
  // The same refusal when the id comes as an argument instead of through the environment.
  EXPECT_EQ(Run({"session-resume", "--session", "caf\xe9"}).status.code(), 2);
}

// An address-space limit would stop a sanitized avik, which reserves terabytes.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(StoreTest, PsycheDownloadStreamsABacklogInBoundedMemory) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  ASSERT_EQ(Run({"setup", "me"}).status.code(), 0);
  // With the newline the body is exactly 16 MiB, so five of them make a backlog of 80 MiB.
  std::string body(16 * 1024 * 1024 - 1, 'q');
  body.push_back('\n');
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(Run({"send", "me", "s"}, body).status.code(), 0);
  }
  // Holding the backlog whole takes several times 80 MiB; streaming, a message
  // or two.
  testkit::Command download = Avik({"live", "psyche-download", "me"});
  // The old program name has to go into the arguments before it is replaced below. The result is
  // prlimit --as=209715200 -- avik live psyche-download me, a limit of 200 MiB of address space.
  download.args.insert(download.args.begin(),
                       {"--as=" + std::to_string(200 << 20), "--", download.program});
  download.program = "/usr/bin/prlimit";
  testkit::RunResult result = testkit::Run(download);
  ASSERT_EQ(result.status.code(), 0) << result.err.substr(0, 300);
  // The JSON around the bodies makes the output longer than the 83886080 bytes of the bodies
  // alone.
  EXPECT_GT(result.out.size(), kMessages * body.size());
  // The closing brackets are seven bytes and show that the document was finished, not cut off
  // partway.
  EXPECT_EQ(result.out.substr(result.out.size() - 7), "\n  ]\n}\n");
}
#endif

}  // namespace
}  // namespace avik
