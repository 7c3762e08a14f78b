// Faults of the times a poll takes: to be ready, to wake, to end and to let go of
// its stdout. Some stay just inside a bound of the suite and must pass; the
// others are just outside it. The bounds: 500 ms for a poll to be ready, 1.5 s
// in which a deferred send must not wake it, 2 s for a normal send to wake it,
// 10 s for a collected poll to end, and 10 s for its stdout to end once it has
// ended.

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "faults.h"
#include "real_tool.h"

namespace avik_fault {
namespace {

using namespace std::chrono_literals;
using testkit::RunResult;

bool IsPoll(const Invocation& inv) {
  return inv.Command() == "poll";
}

RunResult Relayed(const Invocation& inv) {
  return StreamReal(inv.args, [](std::string_view line) { Emit(STDOUT_FILENO, line); });
}

// Prints on time, but ends only kMs after the real poll did.
template <int kMs>
RunResult EndsLate(const Invocation& inv) {
  RunResult r = Relayed(inv);
  std::this_thread::sleep_for(std::chrono::milliseconds(kMs));
  return r;
}

// Ready 330 ms late: its perch exists only then.
RunResult SlowPollSetup(const Invocation& inv) {
  std::this_thread::sleep_for(330ms);
  ExecReal(inv.args);
}

// The poll ends, but a child it leaves behind holds its stdout kSeconds
// longer. The child gets an empty environment, so the matrix does not count it
// among the suite's leftovers; it ends by itself.
template <const char* kSeconds>
RunResult StdoutHeldAfterPoll(const Invocation& inv) {
  RunResult r = Relayed(inv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  std::string arg0 = "sleep";
  std::string arg1 = kSeconds;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t holder = 0;
  posix_spawn(&holder, "/bin/sleep", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  return r;
}
// Just past the suite's 10 s, and well inside it.
constexpr char kPastGrace[] = "10.7";
constexpr char kInsideGrace[] = "8";

// Where a deferred send leaves its message for the poll of that perch.
std::filesystem::path DeferredNote(const std::string& perch) {
  return HomeDir() / ("avik_faulty-deferred-" + perch);
}

// A deferred send stored as it should be, which the poll nonetheless prints 1 s
// later, while it goes on waiting for a normal send.
RunResult DeferredShownAfter1s(const Invocation& inv) {
  const std::filesystem::path note = DeferredNote(inv.Positional(0));
  if (IsPoll(inv)) {
    std::thread([note] {
      std::error_code ec;
      while (!std::filesystem::exists(note, ec)) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(1s);
      std::ifstream in(note, std::ios::binary);
      Emit(STDOUT_FILENO, std::string(std::istreambuf_iterator<char>(in), {}));
    }).detach();
    return Relayed(inv);
  }
  const std::string body = ReadStdin();
  std::ofstream(note, std::ios::binary) << "__REPLY_TO__:" << inv.Positional(1) << "\n" << body;
  return RunRealWithInput(inv.args, body);
}

constexpr Fault kFaults[] = {
    {"slow_wake", IsPoll, EndsLate<3000>},
    {"wake_after_1300ms", IsPoll, EndsLate<1300>},
    {"wake_after_1600ms", IsPoll, EndsLate<1600>},
    {"wake_after_2300ms", IsPoll, EndsLate<2300>},
    {"poll_ends_8s_late", IsPoll, EndsLate<8000>},
    {"poll_ends_10700ms_late", IsPoll, EndsLate<10700>},
    {"slow_poll_setup", IsPoll, SlowPollSetup},
    {"poll_stdout_outlives_poll", IsPoll, StdoutHeldAfterPoll<kPastGrace>},
    {"poll_stdout_ends_before_grace", IsPoll, StdoutHeldAfterPoll<kInsideGrace>},
    {"deferred_shown_after_1s",
     [](const Invocation& i) {
       return IsPoll(i) || (i.Command() == "send" && i.Has("--deferred"));
     },
     DeferredShownAfter1s},
};

}  // namespace

std::span<const Fault> PollTimingFaults() {
  return kFaults;
}

}  // namespace avik_fault
