#pragma once
// The least a program can do to run a child with its stdin fed and both output
// streams captured: three close-on-exec pipes, posix_spawn, one write, reading
// both streams to their ends with poll(2), wait4. It is the floor that testkit's
// blocking run and every avik command are measured against, and the way the
// figures run everything, so a ratio compares like with like.
// Errors: std::runtime_error for a failed system call; a half-measured figure is
// of no use, so nothing is retried.

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// This process's environment with some variables set, as posix_spawn wants it.
class Environ {
 public:
  explicit Environ(const std::vector<std::pair<std::string, std::string>>& set = {});
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

struct Outcome {
  int wait_status = 0;
  std::string out;
  std::string err;
  struct rusage usage = {};
  bool success() const;
};

// Runs argv[0] (a path, no search) to its end. The input is written in one go
// before any output is read, so it must fit in a pipe (64 KiB); it always does here.
Outcome SpawnAndWait(const std::vector<std::string>& argv, char** envp, std::string_view input);

// A child left running with stdout on a pipe, stdin and stderr on /dev/null.
// Releasing one that was not waited for kills and reaps it.
class Background {
 public:
  Background(const std::vector<std::string>& argv, char** envp);
  Background(Background&& other) noexcept;
  Background& operator=(Background&&) = delete;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  pid_t pid() const { return pid_; }
  int out() const { return out_; }
  // Reaps the child; its own resource usage lands in `usage`.
  int Wait(struct rusage& usage);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

[[noreturn]] void Fail(const std::string& what);

}  // namespace bench
