// Figures 4 and 6: how soon a waiting poll hands over a sent message, how soon a
// poll --once ends once it printed, and what
// a poll costs while nothing arrives.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "figures.h"

namespace bench {
namespace {

constexpr int kWakes = 500;
constexpr int kOnceRuns = 200;
constexpr double kWakeP99Target = 2e-3;
// A --once poll that found its message waiting sets no watch, whose teardown
// would wait for a kernel grace period.
constexpr double kOnceP99Target = 2e-3;
constexpr auto kIdleWait = std::chrono::seconds(10);
constexpr double kIdleCpuTarget = 10e-3;
constexpr auto kIdleSettle = std::chrono::seconds(1);
constexpr int kIdlePolls = 7;
constexpr int kFloorRuns = 21;

// Reads the poll's output until `token` has come, keeping what follows it.
void ReadUntil(int fd, std::string& buffer, const std::string& token) {
  char chunk[4096];
  for (;;) {
    size_t at = buffer.find(token);
    if (at != std::string::npos) {
      buffer.erase(0, at + token.size());
      return;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) Fail("the poll ended before printing " + token);
    if (n < 0 && errno != EINTR) Fail(std::string("reading the poll: ") + std::strerror(errno));
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Time the process has spent on a CPU so far, from the scheduler's own count
// (nanoseconds, where rusage has 1 ms or coarser steps).
double OnCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanos = 0;
  if (!(in >> nanos)) Fail("cannot read the schedstat of " + std::to_string(pid));
  return nanos / 1e9;
}

double CpuSeconds(const struct rusage& usage) {
  auto seconds = [](const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a `poll --once` spends after it began to print: retiring the message once
// its reader has it, and ending. The reader here reads at once, as a host does.
std::vector<double> OnceTails(AvikHome& home) {
  home.Run({"setup", "once"});
  std::vector<double> tails;
  for (int i = 0; i < kOnceRuns; ++i) {
    home.Run({"send", "once", "sender"}, "one message\n");
    Background poll(home.Argv({"poll", "once", "--once"}), home.env());
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(poll.out(), chunk, sizeof chunk)) < 0 && errno == EINTR) {
    }
    if (n <= 0) Fail("poll --once printed nothing");
    Clock::time_point first = Clock::now();
    while ((n = ::read(poll.out(), chunk, sizeof chunk)) != 0) {
      if (n < 0 && errno != EINTR) Fail(std::string("reading the poll: ") + std::strerror(errno));
    }
    struct rusage usage;
    poll.Wait(usage);
    tails.push_back(Seconds(Clock::now() - first));
  }
  return tails;
}

// The same as a shell sees it: `avik poll --once | cat` run by sh, from the first
// byte cat passes on to the shell's exit. cat, like a shell reading $(...), has
// not read yet when the poll looks right after its write.
std::vector<double> ShellTails(AvikHome& home) {
  home.Run({"setup", "shell"});
  std::vector<std::string> avik = home.Argv({});
  std::vector<double> tails;
  for (int i = 0; i < kOnceRuns; ++i) {
    home.Run({"send", "shell", "sender"}, "one message\n");
    Background shell({"/bin/sh", "-c", "\"$0\" poll shell --once | cat", avik[0]}, home.env());
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(shell.out(), chunk, sizeof chunk)) < 0 && errno == EINTR) {
    }
    if (n <= 0) Fail("poll --once | cat printed nothing");
    Clock::time_point first = Clock::now();
    struct rusage usage;
    shell.Wait(usage);
    tails.push_back(Seconds(Clock::now() - first));
  }
  return tails;
}

}  // namespace

std::vector<Row> WakeFigures(const Setup& setup) {
  AvikHome home(setup);
  home.Run({"setup", "waker"});
  Background poll(home.Argv({"poll", "waker"}), home.env());
  std::string buffer;
  // The first message proves the poll is up and waiting; it is not counted.
  home.Run({"send", "waker", "sender"}, "warm-up\n");
  ReadUntil(poll.out(), buffer, "warm-up\n");

  std::vector<double> latencies;
  int early = 0;
  for (int i = 0; i < kWakes; ++i) {
    std::string body = "wake " + std::to_string(i) + "\n";
    home.Run({"send", "waker", "sender"}, body);
    // From the send's exit, as its waitpid returned, to the line in our hands. A
    // poll that printed before the send had finished its own flushes is read at
    // once, so the figure is never below the cost of one read; such wakes are
    // counted apart.
    Clock::time_point exited = Clock::now();
    int waiting = 0;
    if (::ioctl(poll.out(), FIONREAD, &waiting) == 0 && waiting > 0) ++early;
    ReadUntil(poll.out(), buffer, body);
    latencies.push_back(Seconds(Clock::now() - exited));
  }
  home.Run({"stop", "waker"});
  struct rusage usage;
  poll.Wait(usage);

  std::vector<double> tails = OnceTails(home);
  std::vector<double> shell_tails = ShellTails(home);
  double p99 = Percentile(latencies, 0.99);
  double once_p99 = Percentile(tails, 0.99);
  double shell_p99 = Percentile(shell_tails, 0.99);
  return {
      {"4", "wake latency, median of " + std::to_string(kWakes), FormatSeconds(Median(latencies)),
       "", std::nullopt},
      {"4", "wake latency, p99 of " + std::to_string(kWakes), FormatSeconds(p99),
       AtMost(FormatSeconds(kWakeP99Target)), p99 <= kWakeP99Target},
      {"4", "wakes whose output came before the send exited",
       std::to_string(early) + " of " + std::to_string(kWakes), "", std::nullopt},
      {"4", "poll --once, first output byte to exit, median of " + std::to_string(kOnceRuns),
       FormatSeconds(Median(tails)), "", std::nullopt},
      {"4", "poll --once, first output byte to exit, p99 of " + std::to_string(kOnceRuns),
       FormatSeconds(once_p99), AtMost(FormatSeconds(kOnceP99Target)), once_p99 <= kOnceP99Target},
      {"4", "sh: poll --once | cat, first byte to exit, median of " + std::to_string(kOnceRuns),
       FormatSeconds(Median(shell_tails)), "", std::nullopt},
      {"4", "sh: poll --once | cat, first byte to exit, p99 of " + std::to_string(kOnceRuns),
       FormatSeconds(shell_p99), AtMost(FormatSeconds(kOnceP99Target)),
       shell_p99 <= kOnceP99Target},
  };
}

std::vector<Row> IdleFigures(const Setup& setup) {
  // Idle polls do not compete with one another, so several wait in the same ten
  // seconds and their median is the figure.
  AvikHome home(setup);
  std::vector<Background> polls;
  for (int i = 0; i < kIdlePolls; ++i) {
    std::string id = "idle" + std::to_string(i);
    home.Run({"setup", id});
    polls.emplace_back(home.Argv({"poll", id}), home.env());
  }
  // What the polls spend once they are surely waiting, apart from their start.
  std::this_thread::sleep_for(kIdleSettle);
  std::vector<double> settled;
  for (const Background& poll : polls) settled.push_back(OnCpuSeconds(poll.pid()));
  std::this_thread::sleep_for(kIdleWait - kIdleSettle);
  std::vector<double> total, waiting;
  for (int i = 0; i < kIdlePolls; ++i) {
    waiting.push_back(OnCpuSeconds(polls[i].pid()) - settled[i]);
    home.Run({"stop", "idle" + std::to_string(i)});
    struct rusage usage;
    polls[i].Wait(usage);
    total.push_back(CpuSeconds(usage));
  }
  // A process that starts and ends at once, run the same way, for scale.
  std::vector<double> floor;
  for (int i = 0; i < kFloorRuns; ++i) {
    floor.push_back(CpuSeconds(SpawnAndWait(home.Argv({"--version"}), home.env(), "").usage));
  }
  double median = Median(total);
  return {
      {"6", "CPU of a poll idle for 10 s (wait4)", FormatSeconds(median),
       "< " + FormatSeconds(kIdleCpuTarget), median < kIdleCpuTarget},
      {"6", "  of it while waiting, after the first 1 s", FormatSeconds(Median(waiting)), "",
       std::nullopt},
      {"6", "  CPU of avik --version, start and exit alone", FormatSeconds(Median(floor)), "",
       std::nullopt},
  };
}

}  // namespace bench
