// Pretty output on a real terminal: the runner fixture runs on a pseudo-terminal
// and what it wrote is played on a small screen model, which must end with the
// aligned, coloured lines and no trace of the live status line. Every kind of
// terminal gets what it can show, a narrowed one keeps no piece of the old line,
// and Ctrl-Z, bg and fg stop and resume the run's tools and clocks with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "terminal_face.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testkit::Columns;
using namespace std::chrono_literals;

constexpr int kWidth = 100;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::vector<std::string> kXterm = {"TERM=xterm-256color", "LANG=C.UTF-8"};

// Called with the terminal's other side and all the run wrote so far, after each
// read.
using Watcher = std::function<void(int master, const std::string& out)>;

// Runs the fixture in a session of its own whose controlling terminal is a fresh
// one `kWidth` wide, holding its stdout and stderr, with `env` and PATH; everything
// it wrote, and its exit code.
std::pair<std::string, int> RunOnTerminal(std::vector<std::string> args,
                                          const std::vector<std::string>& env_vars = kXterm,
                                          const Watcher& watch = {}) {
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
  std::vector<std::string> env_text = env_vars;
  env_text.emplace_back("PATH=/usr/bin:/bin");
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
    if (watch) watch(master, out);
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
  bool typed = false;
  auto [bytes, code] = RunOnTerminal(kArgs, kXterm, [&](int master, const std::string& out) {
    if (typed || out.find("\x1b[K") == std::string::npos) return;
    typed = true;
    ::write(master, "\x03", 1);  // the terminal echoes "^C" and signals its foreground
  });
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

// What each kind of terminal gets under --color auto: a dumb or unnamed one plain
// lines without a byte of escape, one whose locale is not UTF-8 the face in
// ASCII, a dumb one with colour forced no live line.
TEST(RunnerFace, EachKindOfTerminalGetsWhatItCanShow) {
  const struct Kind {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool colour, live, utf8;
  } kKinds[] = {
      {"xterm, UTF-8", kXterm, {}, true, true, true},
      {"xterm, no locale", {"TERM=xterm"}, {}, true, true, false},
      {"xterm, LC_ALL=C over a UTF-8 LANG", {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL=C"}, {},
       true, true, false},
      {"dumb", {"TERM=dumb", "LANG=C.UTF-8"}, {}, false, false, true},
      {"no TERM", {"LANG=C.UTF-8"}, {}, false, false, true},
      {"dumb, colour forced", {"TERM=dumb", "LANG=C.UTF-8"}, {"--color", "always"}, true, false,
       true},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::string> args = kArgs;
    args.insert(args.end(), kind.args.begin(), kind.args.end());
    auto [bytes, code] = RunOnTerminal(args, kind.env);
    EXPECT_EQ(code, 1) << bytes;
    EXPECT_EQ(Has(bytes, "\x1b[1;32mPASS\x1b[0m"), kind.colour) << bytes;
    EXPECT_EQ(Has(bytes, "\x1b[K"), kind.live) << bytes;
    if (!kind.colour) {
      EXPECT_FALSE(Has(bytes, "\x1b")) << bytes;
      EXPECT_TRUE(Has(bytes, "test quick_pass ... ok (")) << bytes;
      continue;
    }
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(ascii, !kind.utf8) << bytes;
    // The terminal turns each "\n" into "\r\n".
    EXPECT_TRUE(Has(bytes, kind.utf8 ? "\n────────────\r\n" : "\n------------\r\n")) << bytes;
    if (kind.live && !kind.utf8) {
      const std::vector<std::string> live = LiveLines(bytes);
      EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const std::string& line) {
        return std::regex_search(line, std::regex(R"(longest: a_case_whose_long_name_\w*\.\.\. \d)"));
      })) << testing::PrintToString(live);
    }
  }
}

// A terminal that rewraps its lines puts a live line drawn at 100 columns on
// four rows once narrowed to 30: the next erase clears them all, and the line is
// drawn again within the new width.
TEST(RunnerFace, NarrowedTerminalKeepsNoPieceOfTheOldLine) {
  size_t narrowed_at = std::string::npos;
  auto [bytes, code] = RunOnTerminal(kArgs, kXterm, [&](int master, const std::string& out) {
    if (narrowed_at != std::string::npos) return;
    // Once a line fills the width (97 columns, the long name cut), narrow it.
    const std::vector<std::string> live = LiveLines(out);
    if (live.empty() || Columns(live.back()) != kWidth - 3) return;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 30;
    ::ioctl(master, TIOCSWINSZ, &size);
    narrowed_at = out.size();
  });
  EXPECT_EQ(code, 1) << bytes;
  ASSERT_NE(narrowed_at, std::string::npos) << bytes;
  const std::string after = bytes.substr(narrowed_at);
  // 97 columns at 30 take 4 rows, the cursor on the last.
  EXPECT_TRUE(Has(after, "\r\x1b[2K\x1b[A\x1b[2K\x1b[A\x1b[2K\x1b[A\x1b[2K"))
      << testing::PrintToString(after);
  size_t redrawn = 0;
  for (const std::string& line : LiveLines(after)) {
    if (Has(line, "\x1b[")) continue;  // the one drawn after the erase of many rows
    ++redrawn;
    EXPECT_LE(Columns(line), 27u) << line;
  }
  EXPECT_GT(redrawn, 0u) << testing::PrintToString(after);
}

// cgroup2's mount point, from this process's mountinfo; "" without one.
std::string Cgroup2Mount() {
  std::istringstream mounts(testkit::ReadFileOrEmpty("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    return field;
  }
  return "";
}

// `pid` is held still: stopped by a signal, or in a frozen cgroup.
bool Held(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = testkit::ReadFileOrEmpty(proc + "/stat");
  const size_t end = stat.rfind(") ");
  if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') return true;
  std::istringstream groups(testkit::ReadFileOrEmpty(proc + "/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    if (!line.starts_with("0::")) continue;
    const std::string events =
        testkit::ReadFileOrEmpty(Cgroup2Mount() + line.substr(3) + "/cgroup.events");
    return Has(events, "frozen 1");
  }
  return false;
}

// The pid of the process whose arguments are exactly `args`; -1 when none is.
pid_t PidWithArguments(const std::string& args) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testkit::ReadFileOrEmpty("/proc/" + name + "/cmdline") == args) return std::stoi(name);
  }
  return -1;
}

// What a shell with job control does for the run, told by the test: it starts the
// fixture as a job in the foreground of a terminal of its own, and when the job
// stops it takes the terminal back and says so ('S' and the signal) on `report`;
// then 'b' on `control` continues the job in the background, 'f' gives it the
// terminal and continues it. When the job ends it says 'X' and the exit code.
// Runs in a child of the test, between fork and exec: system calls only.
[[noreturn]] void JobShell(const char* terminal, char* const* argv, char* const* envp,
                           int control, int report) {
  ::setsid();
  const int tty = ::open(terminal, O_RDWR);  // the session's controlling terminal
  if (tty < 0) ::_exit(120);
  for (int signal : {SIGTTOU, SIGTTIN, SIGTSTP}) ::signal(signal, SIG_IGN);
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) ::_exit(121);
  const pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    for (int signal : {SIGTTOU, SIGTTIN, SIGTSTP}) ::signal(signal, SIG_DFL);
    char c;
    ::read(go[0], &c, 1);  // once it is the terminal's foreground
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::setpgid(job, job);
  ::tcsetpgrp(tty, job);
  ::write(go[1], "x", 1);
  for (;;) {
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      ::_exit(122);
    }
    if (WIFSTOPPED(status)) {
      ::tcsetpgrp(tty, ::getpgrp());
      const char stopped[2] = {'S', static_cast<char>(WSTOPSIG(status))};
      ::write(report, stopped, 2);
      for (char command = 0; command != 'f';) {
        if (::read(control, &command, 1) != 1) ::_exit(123);
        if (command == 'f') ::tcsetpgrp(tty, job);
        ::kill(-job, SIGCONT);
      }
      continue;
    }
    const char ended[2] = {'X', static_cast<char>(WIFEXITED(status) ? WEXITSTATUS(status) : 128)};
    ::write(report, ended, 2);
    ::_exit(0);
  }
}

// Ctrl-Z, then bg, then fg, as a person would: while stopped the tool is held
// and the live line is gone; in the background the tool runs but no live line is
// drawn; in the foreground the line comes back, and the time stopped never
// counted toward --timeout. With cgroups (the tool's frozen) and without (its
// group stopped).
TEST(RunnerFace, CtrlZStopsTheToolsAndTheClocksAndFgResumesThem) {
  const std::string tool_arg = "3.5" + std::to_string(::getpid() % 1000 + 1000);
  const std::string tool = "/bin/sleep" + std::string(1, '\0') + tool_arg + std::string(1, '\0');
  for (bool cgroups : {true, false}) {
    SCOPED_TRACE(cgroups ? "with cgroups" : "without cgroups");
    if (!cgroups && ::system(WITHOUT_CGROUPS " true") != 0) {
      std::cerr << "no mount namespace can be made here: the run without cgroups is left out\n";
      continue;
    }
    int master = -1, slave = -1;
    char slave_name[128] = {};
    winsize size{};
    size.ws_row = 40;
    size.ws_col = kWidth;
    ASSERT_EQ(::openpty(&master, &slave, slave_name, nullptr, &size), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::close(slave);
    int control[2], report[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The tool takes 3.5 s of the 5 allowed, and is stopped for 2.5 s.
    std::vector<std::string> args = {RUNNER_FIXTURE, "--exact", "holds_a_tool", "--timeout", "5"};
    if (!cgroups) args.insert(args.begin(), WITHOUT_CGROUPS);
    std::vector<std::string> env_text = kXterm;
    env_text.insert(env_text.end(), {"PATH=/usr/bin:/bin", "RUNNER_FIXTURE_TOOL=" + tool_arg});
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) JobShell(slave_name, argv.data(), envp.data(), control[0], report[1]);
    ::close(control[0]);
    ::close(report[1]);

    std::string out;
    enum { kRunning, kStopped, kBackground, kForeground, kEnded } phase = kRunning;
    size_t stopped_at = 0, background_from = 0, foreground_from = 0;
    Clock::time_point since = Clock::now();
    int code = -1;
    bool typed = false, held = false, released = false;
    std::string screen_when_stopped;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (phase != kEnded && Clock::now() < deadline) {
      pollfd p[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
      ::poll(p, 2, 50);
      char buffer[4096];
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
      }
      if (p[1].revents & POLLIN) {
        char event[2];
        if (::read(report[0], event, 2) != 2) break;
        if (event[0] == 'X') {
          code = static_cast<unsigned char>(event[1]);
          phase = kEnded;
        } else if (event[0] == 'S' && phase == kRunning) {
          EXPECT_EQ(event[1], SIGTSTP);
          phase = kStopped;
          stopped_at = out.size();
          since = Clock::now();
          const pid_t pid = PidWithArguments(tool);
          for (int i = 0; i < 100 && !held; ++i) {
            held = pid > 0 && Held(pid);
            if (!held) std::this_thread::sleep_for(10ms);
          }
        }
      }
      const auto now = Clock::now();
      if (phase == kRunning && !typed && Has(out, "\x1b[K") && PidWithArguments(tool) > 0) {
        ::write(master, "\x1a", 1);  // Ctrl-Z: SIGTSTP to the terminal's foreground
        typed = true;
      } else if (phase == kStopped && now - since > 2500ms) {
        ::write(control[1], "b", 1);
        phase = kBackground;
        background_from = out.size();
        since = now;
      } else if (phase == kBackground && now - since > 600ms) {
        const pid_t pid = PidWithArguments(tool);
        released = pid < 0 || !Held(pid);
        ::write(control[1], "f", 1);
        phase = kForeground;
        foreground_from = out.size();
      }
    }
    // What is left of the output once the job has ended.
    for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 500) > 0;) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    ::close(control[1]);
    ::close(report[0]);
    if (phase != kEnded) ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
    if (const pid_t left = PidWithArguments(tool); left > 0) ::kill(left, SIGKILL);

    ASSERT_EQ(phase, kEnded) << testing::PrintToString(out);
    ASSERT_GT(stopped_at, 0u) << "the run never stopped: " << testing::PrintToString(out);
    EXPECT_TRUE(held) << "the tool ran on while the runner was stopped";
    Screen screen;
    screen.Play(out.substr(0, stopped_at));
    for (const std::string& line : screen.Text()) EXPECT_FALSE(Has(line, "Running")) << line;
    EXPECT_TRUE(released) << "the tool stayed held in the background";
    EXPECT_FALSE(Has(out.substr(background_from, foreground_from - background_from), "\x1b[K"))
        << testing::PrintToString(out.substr(background_from));
    EXPECT_TRUE(Has(out.substr(foreground_from), "\x1b[K"))
        << testing::PrintToString(out.substr(foreground_from));
    EXPECT_EQ(code, 0) << testing::PrintToString(out);
    EXPECT_TRUE(Has(out, "PASS\x1b[0m [")) << testing::PrintToString(out);
    EXPECT_FALSE(Has(out, "TIMEOUT")) << testing::PrintToString(out);
  }
}

}  // namespace
