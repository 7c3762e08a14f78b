/*
 * Runs child processes for the storm and tracks them through Proc. Start gives the child its own
 * process group, TryReap and WaitFor collect its status without blocking in waitpid, and KillGroup
 * signals the group and then blocks until the child is reaped. The signal handler stores a number
 * that Interrupted reads, which cuts WaitFor short.
 */
#include "storm_process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fd.h"

namespace storm {
namespace {

std::atomic<int> interrupt_signal{0};

void OnSignal(int signal) { interrupt_signal.store(signal); }

// The pointers refer into `strings`, which must outlive their use; the trailing null is the end
// mark posix_spawn expects.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The reaped test comes first because status starts at 0, which would otherwise read as exit 0.
bool Proc::Exited0() const { return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string Proc::Describe() const {
  if (!reaped) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

Proc Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
           int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0) {
      posix_spawn_file_actions_addclose(&actions, target);
    } else {
      // dup2 onto itself would keep O_CLOEXEC; every source here is another number.
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so without this the child would inherit the storm's
  // ignored SIGPIPE.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Group 0 makes the child's own pid its group id, which KillGroup relies on when it signals
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                       POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  Proc proc;
  proc.started = std::chrono::steady_clock::now();
  int rc = posix_spawn(&proc.pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message is built from rc, not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return proc;
}

bool TryReap(Proc& proc) {
  if (proc.reaped) return true;
  pid_t got = ::waitpid(proc.pid, &proc.status, WNOHANG);
  if (got == proc.pid) proc.reaped = true;
  return proc.reaped;
}

bool WaitFor(Proc& proc, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::microseconds(200);
  while (!TryReap(proc)) {
    if (std::chrono::steady_clock::now() >= deadline || Interrupted()) return false;
    std::this_thread::sleep_for(pause);
    // Naps double from 200 us to 400, 800 and so on up to 12.8 ms, where the growth stops.
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}

// The group is signalled even when the child is already reaped, since processes it started may
// remain.
void KillGroup(Proc& proc) {
  if (proc.pid <= 0) return;
  ::kill(-proc.pid, SIGKILL);
  if (!proc.reaped) {
    ::kill(proc.pid, SIGKILL);
    while (::waitpid(proc.pid, &proc.status, 0) < 0 && errno == EINTR) {
    }
    proc.reaped = true;
  }
}

std::vector<pid_t> ProcessesCarrying(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // The end test skips entries such as `self` that are not plain numbers.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string env = testkit::ReadFileOrEmpty("/proc/" + std::string(entry->d_name) + "/environ");
    if (env.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

std::string CommandName(pid_t pid) {
  std::string comm = testkit::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm.empty() ? "?" : comm;
}

void InstallSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  // Zeroed flags leave out SA_RESTART, so a signal can break off a blocking waitpid with EINTR;
  // the loop in KillGroup then waits again.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

bool Interrupted() { return interrupt_signal.load() != 0; }
int InterruptSignal() { return interrupt_signal.load(); }

}  // namespace storm
