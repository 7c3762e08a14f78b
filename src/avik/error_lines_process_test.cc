// What the built avik says when it cannot do what was asked: one line that
// names the command, the thing that failed and why, with the exit code kept.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tool_fixture.h"

extern char** environ;

namespace avik {
namespace {

namespace fs = std::filesystem;

class ErrorLinesTest : public ToolTest {};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs avik once per table row and checks exit code, wording and line count. Rows with code 2, the
// command line mistakes, must also end by pointing to --help.
TEST_F(ErrorLinesTest, EachFailureIsOneLineNamingWhatHappened) {
  std::ofstream(home() + "/plain-file") << "x";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // part of the one line on stderr
    // QVT_HOME then names a regular file, so any path below it fails with ENOTDIR, the "Not a
    // directory" these rows expect.
    bool qvt_home_is_a_file = false;
  };
  const std::string usage_tail = " --help' for more.";
  // In the row with \xc3\xa9\x1b the expected text has doubled backslashes: the raw bytes must
  // come back as printable escapes, so an argument cannot send control sequences to the terminal.
  const std::vector<Case> cases = {
      {{"setup", "-x"}, 2, "avik setup: \"-x\" is not an id or an option. Run 'avik setup"},
      {{"setup"}, 2, "avik setup: id is required. Run 'avik setup --help' for more."},
      {{"setup", "a", "b"}, 2, "avik setup: "},
      {{"list", "--bogus"}, 2, "avik list: \"--bogus\" is not an option."},
      {{"stop", "a", "--all"}, 2, "avik stop: name one perch id or pass --all."},
      {{"frobnicate"}, 2, "avik: unknown command \"frobnicate\". Run 'avik --help' for more."},
      {{"help", "frobnicate"}, 2, "avik: unknown command \"frobnicate\"."},
      {{"caf\xc3\xa9\x1b[2J"}, 2, "avik: unknown command \"caf\\xc3\\xa9\\x1b[2J\"."},
      {{"list"}, 1, "/plain-file/avikery: Not a directory", true},
      {{"setup", "a"}, 1, "/plain-file/avikery: Not a directory", true},
      {{"send", "a", "b"}, 1, "/plain-file/avikery: Not a directory", true},
      {{"send", "nobody", "b"}, 1, "NO_PERCH:nobody"},
      {{"send", "a"}, 1, "avik: Could not determine your perch"},
  };
  for (const Case& c : cases) {
    testkit::Command command = Avik(c.args);
    if (c.qvt_home_is_a_file) command.Env("QVT_HOME", home() + "/plain-file");
    command.Input("body\n");
    testkit::RunResult result = testkit::Run(command);
    std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(result.status.code(), c.code) << shown << ": " << result.err;
    EXPECT_TRUE(Contains(result.err, c.says)) << shown << ": " << result.err;
    // Exactly one newline, so a second message or a missing line end fails too.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << result.err;
    if (c.code == 2) {
      // The tail and its newline must be the last 19 characters. For "avik setup: id is required.
      // Run 'avik setup --help' for more." plus newline, 62 characters, rfind has to give 62 - 18
      // - 1 = 43.
      EXPECT_EQ(result.err.rfind(usage_tail + "\n"), result.err.size() - usage_tail.size() - 1)
          << shown << ": " << result.err;
    }
  }
  // Help for one command through `help` is that command's own.
  testkit::RunResult help = Run({"help", "setup"});
  EXPECT_EQ(help.status.code(), 0) << help.err;
  EXPECT_EQ(help.out, Run({"setup", "--help"}).out);
}

// With standard input closed the next file avik opens would take its number;
// a body read from there would be whatever that file is.
TEST_F(ErrorLinesTest, AClosedStandardInputIsReportedAsClosed) {
  // The perch has to exist, so that a missing one is not what send reports.
  ASSERT_EQ(Run({"setup", "a"}).status.code(), 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child only, in the order added; the test keeps its own standard
  // input.
  posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::string qvt = "QVT_HOME=" + home() + "/.qvt";
  std::vector<char*> argv = {const_cast<char*>(AVIK_BINARY), const_cast<char*>("send"),
                             const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
  // QVT_HOME is the child's whole environment, so nothing set where the tests run can reach it.
  std::vector<char*> envp = {qvt.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, AVIK_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  std::string err;
  char buf[512];
  // Ends at end of stream, which needs the parent's write end closed first; left open, it would
  // block this read for good.
  for (ssize_t n; spawned == 0 && (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
    err.append(buf, n);
  ::close(err_pipe[0]);
  // Checked only now so that a failed spawn still closes both pipe ends.
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal gives 0 here, so it fails this check as well.
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_EQ(err, "avik: standard input is closed; nothing sent\n");
}

TEST_F(ErrorLinesTest, ARemovedInboxEndsThePollNamingIt) {
  testkit::Child poll = Start({"poll", "p", "--setup"});
  // Removing the inbox earlier could hit the poll while it is still starting, a different case
  // from one already waiting.
  WaitUntilPolling("p");
  // fs::remove takes a directory only when it is empty, which holds as nothing was sent to p.
  fs::remove(perch("p") + "/inbox");
  auto ended = std::move(poll).CollectFor(std::chrono::milliseconds(5000));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status.code(), 1) << ended->err;
  EXPECT_TRUE(Contains(ended->err, "GONE:p (poll ended: " + perch("p") + "/inbox was removed"))
      << ended->err;
}

}  // namespace
}  // namespace avik
