/*
 * Runs children with posix_spawn, either to their end in one call or left running under an owning
 * object. Both ways go through Spawn, which uses up the file actions it is given. The pipes are
 * close-on-exec, so the child keeps just the ends that dup2 puts on its standard descriptors. The
 * parent drops its own copies of the child's ends before reading, since a write end still open
 * here would keep end of file from arriving.
 */
#include "spawn_floor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace bench {
namespace {

// Reads both streams to their ends as they come, so neither pipe fills up while
// the other is being waited on.
void ReadBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char chunk[65536];
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed write end can show up as POLLHUP
      // alone, and read then returns 0, which ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores a negative fd and reports no events for it, so the finished stream drops
        // out while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The pointers borrow the strings of `argv`, which must outlive them unchanged. The closing null
// ends the list for exec.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

pid_t Spawn(const std::vector<std::string>& argv, char** envp,
            posix_spawn_file_actions_t& actions) {
  std::vector<char*> args = Argv(argv);
  pid_t pid;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. The
  // actions are destroyed on success and failure alike, so callers must not touch them afterwards.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

Environ::Environ(const std::vector<std::pair<std::string, std::string>>& set) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : set) {
      // The size test makes entry[name.size()] a valid index, and the '=' test demands a whole
      // name: setting HOME drops "HOME=/h" but keeps "HOMEDIR=/x", whose byte 4 is 'D'.
      replaced |= entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                  entry[name.size()] == '=';
    }
    if (!replaced) strings_.emplace_back(entry);
  }
  for (const auto& [name, value] : set) strings_.push_back(name + "=" + value);
  // Pointers are taken once strings_ has stopped growing, because a reallocation would move the
  // strings and leave earlier pointers dangling.
  for (std::string& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

bool Outcome::success() const {
  // WIFEXITED has to come first: on Linux a child killed by signal 9 has wait status 9, whose
  // WEXITSTATUS is 0.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Outcome SpawnAndWait(const std::vector<std::string>& argv, char** envp, std::string_view input) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  try {
    pid = Spawn(argv, envp, actions);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Outcome outcome;
  ReadBoth(out[0], err[0], outcome.out, outcome.err);
  ::close(out[0]);
  ::close(err[0]);
  // Waiting comes after both streams have ended. A child with more output than a pipe holds would
  // otherwise block in write and never exit.
  while (::wait4(pid, &outcome.wait_status, 0, &outcome.usage) < 0) {
    if (errno != EINTR) Fail(std::string("wait4: ") + std::strerror(errno));
  }
  return outcome;
}

Background::Background(const std::vector<std::string>& argv, char** envp) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC)) Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  try {
    pid_ = Spawn(argv, envp, actions);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  out_ = out[0];
}

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pipe.
Background::Background(Background&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)) {}

Background::~Background() {
  // The test also keeps -1 away from kill, where it would mean every process this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
}

int Background::Wait(struct rusage& usage) {
  int status = 0;
  while (::wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail(std::string("wait4: ") + std::strerror(errno));
  }
  // Once reaped, the pid may be given to another process, so the destructor must no longer signal
  // it.
  pid_ = -1;
  return status;
}

}  // namespace bench
