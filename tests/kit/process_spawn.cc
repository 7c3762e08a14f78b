#include "process_spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "child_registry.h"
#include "clone_spawn.h"
#include "started_children.h"
#include "run_error.h"

extern char** environ;

namespace testkit {
namespace {

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool SameName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// RAII for the two posix_spawn descriptions.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void Redirect(SpawnSetup& setup, int fd, int target) {
  if (fd < 0) return;
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
  if (rc != 0) throw ErrnoError("cannot prepare the child's standard streams", rc);
}

// The suite ignores SIGPIPE and may block signals on its threads; neither must
// reach the program, which expects the defaults.
// A case's child leads a group of its own, so the runner can kill all that it
// started, and a Ctrl-C meant for the suite reaches the suite alone.
void SetAttributes(SpawnSetup& setup, bool own_group) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::string& entry) { return SameName(entry, name); });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

namespace {

pid_t StartWithPosixSpawn(const Command& command, const StdioFds& stdio, bool own_group,
                          std::vector<char*>& argv, std::vector<char*>& envp) {
  SpawnSetup setup;
  Redirect(setup, stdio.in, STDIN_FILENO);
  Redirect(setup, stdio.out, STDOUT_FILENO);
  Redirect(setup, stdio.err, STDERR_FILENO);
  SetAttributes(setup, own_group);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         envp.data());
  if (rc != 0) throw ErrnoError("cannot start " + command.program, rc);
  return pid;
}

}  // namespace

Spawned SpawnProcess(const Command& command, const StdioFds& stdio, ChildRegistry* registry,
                     std::optional<size_t> stdin_bytes) {
  IgnoreSigpipeOnce();
#if !defined(__GLIBC__)
  // glibc's posix_spawn returns the exec error itself; elsewhere a failed exec may
  // only show as exit status 127, so refuse what cannot be executed up front.
  if (::access(command.program.c_str(), X_OK) != 0) {
    throw ErrnoError("cannot start " + command.program, errno);
  }
#endif
  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = MergedEnvironment(command.env_changes);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  // Held until the child is recorded, so no scan for orphans takes it for one.
  std::shared_lock starting = StartedChildren::Starting();
  Spawned spawned;
  const int cgroup = registry != nullptr ? registry->CgroupFd() : -1;
  if (cgroup >= 0) {
    CloneRequest request{command.program.c_str(), argv.data(), envp.data(),
                         {stdio.in, stdio.out, stdio.err}, true, cgroup};
    Cloned cloned = CloneIntoCgroup(request);
    spawned.pid = cloned.pid;
    spawned.pidfd = std::move(cloned.pidfd);
  } else {
    spawned.pid = StartWithPosixSpawn(command, stdio, registry != nullptr, argv, envp);
    // Only a case's runs wait out a grace after their child ends; without a
    // descriptor to spare the run simply waits for its streams.
    if (registry != nullptr) {
      spawned.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
    }
  }
  StartedChildren::Add(spawned.pid);
  if (registry != nullptr) spawned.run = registry->Add(spawned.pid, spawned.pidfd.get(), command, stdin_bytes);
  return spawned;
}

namespace {

// Reaps a child already known to have ended. The registry lets go of the pid first,
// so KillAll() never signals a pid that the system may have handed out again.
ExitStatus Reap(pid_t pid, ChildRegistry* registry) {
  if (registry != nullptr) registry->Remove(pid);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      StartedChildren::Remove(pid);
      return ExitStatus::FromWaitStatus(status);
    }
    if (errno != EINTR) {
      StartedChildren::Remove(pid);
      throw ErrnoError("cannot wait for process " + std::to_string(pid), errno);
    }
  }
}

// waitid with WNOWAIT: true once the child has ended, leaving it unreaped.
bool HasEnded(pid_t pid, int flags) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) throw ErrnoError("cannot wait for process " + std::to_string(pid), errno);
  }
}

}  // namespace

ExitStatus ReapProcess(pid_t pid, ChildRegistry* registry) {
  HasEnded(pid, 0);
  return Reap(pid, registry);
}

std::optional<ExitStatus> TryReapProcess(pid_t pid, ChildRegistry* registry) {
  if (!HasEnded(pid, WNOHANG)) return std::nullopt;
  return Reap(pid, registry);
}

}  // namespace testkit
