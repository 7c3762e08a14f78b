// Pretty output on a real terminal: the runner fixture runs on a pseudo-terminal
// and what it wrote is played on a small screen model, which must end with the
// aligned, coloured lines and no trace of the live status line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "terminal_face.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testkit::Columns;

constexpr int kWidth = 100;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the fixture in a session of its own whose controlling terminal is a fresh
// one `kWidth` wide, holding its stdout and stderr; everything it wrote, and its
// exit code. With `interrupt`, Ctrl-C is typed once the live line shows.
std::pair<std::string, int> RunOnTerminal(std::vector<std::string> args, bool interrupt = false) {
  int master = -1, slave = -1;
  char slave_name[128] = {};
  winsize size{};
  size.ws_row = 40;
  size.ws_col = kWidth;
  if (::openpty(&master, &slave, slave_name, nullptr, &size) != 0) return {"openpty failed", -1};
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  args.insert(args.begin(), RUNNER_FIXTURE);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"TERM=xterm-256color", "PATH=/usr/bin:/bin"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TMPDIR=")) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Opened by a session leader that has none, it becomes the controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 1, slave_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (error == 0 && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: every end of the terminal's other side is closed
    out.append(buffer, static_cast<size_t>(n));
    if (interrupt && out.find("\x1b[K") != std::string::npos) {
      interrupt = false;
      ::write(master, "\x03", 1);  // the terminal echoes "^C" and signals its foreground
    }
  }
  ::close(master);
  int status = 0;
  if (error != 0) return {"posix_spawn failed", -1};
  if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A terminal as far as the runner may use one: text wraps at the right edge; CR,
// LF, "ESC [ 2 K", "ESC [ K" and colours. Any other control is a fault.
struct Screen {
  std::vector<std::vector<std::string>> rows{1};
  size_t row = 0, column = 0;
  std::vector<std::string> faults;

  void Play(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = bytes[i];
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        NewRow();
      } else if (c == 0x1b) {
        const size_t end = bytes.find_first_of("mK", i);
        const std::string sequence = bytes.substr(i, end == std::string::npos ? 8 : end - i + 1);
        if (sequence == "\x1b[2K") {
          rows[row].clear();
        } else if (sequence == "\x1b[K") {
          if (rows[row].size() > column) rows[row].resize(column);
        } else if (!std::regex_match(sequence, std::regex("\x1b\\[[0-9;]*m"))) {
          faults.push_back(sequence);
        }
        i += sequence.size() - 1;
      } else if (c < 0x20 || c == 0x7f) {
        faults.push_back(std::string(1, static_cast<char>(c)));
      } else {
        size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        Put(bytes.substr(i, length));
        i += length - 1;
      }
    }
  }
  void NewRow() {
    ++row;
    column = 0;
    if (rows.size() <= row) rows.resize(row + 1);
  }
  void Put(std::string cell) {
    if (column == kWidth) NewRow();
    if (rows[row].size() <= column) rows[row].resize(column + 1, " ");
    rows[row][column++] = std::move(cell);
  }
  std::vector<std::string> Text() const {
    std::vector<std::string> lines;
    for (const auto& cells : rows) {
      std::string line;
      for (const std::string& cell : cells) line += cell;
      lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    return lines;
  }
};

// The live lines as drawn ("\r" ... "ESC [ K"), colours taken out.
std::vector<std::string> LiveLines(const std::string& bytes) {
  std::vector<std::string> lines;
  const std::regex drawn("\r([^\r\n]*?)\x1b\\[K");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), drawn);
       it != std::sregex_iterator(); ++it) {
    lines.push_back(std::regex_replace((*it)[1].str(), std::regex("\x1b\\[[0-9;]*m"), ""));
  }
  return lines;
}

const std::vector<std::string> kArgs = {"--test-threads", "4", "--retries", "1",
                                        "--slow-timeout", "0.4"};

TEST(RunnerFace, TerminalShowsAlignedColouredLinesAndTheLiveLineLeavesNoTrace) {
  auto [bytes, code] = RunOnTerminal(kArgs);
  EXPECT_EQ(code, 1) << bytes;
  Screen screen;
  screen.Play(bytes);
  EXPECT_TRUE(screen.faults.empty()) << testing::PrintToString(screen.faults);
  const std::vector<std::string> text = screen.Text();
  std::string shown;
  for (const std::string& line : text) shown += line + "\n";

  // Every status line: its word ends in column 12, its time fills a column of 11.
  const std::regex status_line(R"( {0,11}(\S+( \d/\d)?) \[(>| )[ \d]{2}\d\.\d{3}s\] (\w+))");
  std::map<std::string, std::vector<std::string>> words;  // by case
  for (const std::string& line : text) {
    std::smatch m;
    if (!std::regex_match(line, m, status_line)) continue;
    EXPECT_EQ(line.find(" ["), 12u) << line;
    words[m[4]].push_back(m[1]);
  }
  const std::string long_name = "a_case_whose_long_name_a_narrow_status_line_must_cut_short";
  EXPECT_EQ(words["quick_pass"], (std::vector<std::string>{"PASS"})) << shown;
  EXPECT_EQ(words["flaky_until_retried"], (std::vector<std::string>{"FLAKY 2/2"})) << shown;
  // Its line, then again under the summary.
  EXPECT_EQ(words["fails_its_check"], (std::vector<std::string>{"FAIL", "FAIL"})) << shown;
  EXPECT_EQ(words["slow_but_passes"].front(), "SLOW") << shown;
  EXPECT_EQ(words["slow_but_passes"].back(), "PASS") << shown;
  EXPECT_EQ(words[long_name].back(), "PASS") << shown;
  EXPECT_TRUE(Has(shown, "    Starting 5 tests\n")) << shown;
  EXPECT_TRUE(std::regex_search(
      shown, std::regex(R"(\n     Summary \[ *\d+\.\d{3}s\] 5 tests run: 4 passed \(1 flaky\), )"
                        R"(1 failed\n)")))
      << shown;

  // Nothing of the live line is left, though it was drawn, within the width and
  // with the long name cut.
  EXPECT_FALSE(Has(shown, "Running")) << shown;
  EXPECT_FALSE(Has(shown, "longest")) << shown;
  const std::vector<std::string> live = LiveLines(bytes);
  ASSERT_FALSE(live.empty()) << bytes;
  bool cut = false;
  for (const std::string& line : live) {
    // Room is left for the terminal's own "^C" echo.
    EXPECT_LE(Columns(line), static_cast<size_t>(kWidth - 3)) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^     Running \[ *\d+\.\d{3}s\] \d/5 done, )")))
        << line;
    // Cut to fill the line, never beyond it.
    if (std::regex_search(line, std::regex("longest: a_case_whose_long_name_\\w*… \\d"))) {
      cut = true;
      EXPECT_EQ(Columns(line), static_cast<size_t>(kWidth - 3)) << line;
    }
  }
  EXPECT_TRUE(cut) << testing::PrintToString(live);

  for (const char* coloured :
       {"\x1b[1;32mPASS\x1b[0m", "\x1b[1;31mFAIL\x1b[0m", "\x1b[1;35mFLAKY 2/2\x1b[0m",
        "\x1b[1;33mSLOW\x1b[0m", "\x1b[1;31mSummary\x1b[0m", "\x1b[1;31m1 failed\x1b[0m"}) {
    EXPECT_TRUE(Has(bytes, coloured)) << testing::PrintToString(coloured);
  }
}

// The terminal echoes "^C" after the live line and the run stops: the line goes,
// with the echo, before the summary.
TEST(RunnerFace, CtrlCLeavesNoTraceOfTheLiveLine) {
  auto [bytes, code] = RunOnTerminal(kArgs, true);
  EXPECT_EQ(code, 130) << bytes;
  Screen screen;
  screen.Play(bytes);
  std::string shown;
  for (const std::string& line : screen.Text()) shown += line + "\n";
  EXPECT_TRUE(Has(bytes, "^C")) << bytes;
  EXPECT_FALSE(Has(shown, "Running")) << shown;
  EXPECT_FALSE(Has(shown, "^C")) << shown;
  EXPECT_TRUE(Has(shown, "\ninterrupted by SIGINT\n")) << shown;
  EXPECT_TRUE(Has(shown, "     Summary [")) << shown;
}

TEST(RunnerFace, ColourNeverKeepsPlainLinesAndNoStatusLineKeepsTheFace) {
  std::vector<std::string> args = kArgs;
  args.insert(args.end(), {"--color", "never"});
  auto [plain, code] = RunOnTerminal(args);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(Has(plain, "test quick_pass ... ok (")) << plain;
  EXPECT_FALSE(Has(plain, "\x1b")) << plain;

  args = kArgs;
  args.push_back("--no-status-line");
  auto [face, face_code] = RunOnTerminal(args);
  EXPECT_EQ(face_code, 1);
  EXPECT_TRUE(Has(face, "\x1b[1;32mPASS\x1b[0m [")) << face;
  EXPECT_FALSE(Has(face, "Running")) << face;
  EXPECT_FALSE(Has(face, "\x1b[K")) << face;
}

}  // namespace
