#pragma once
// Move-only owners of file descriptors and pipes. Every descriptor made here is
// O_CLOEXEC, so a child started on another thread never inherits it.
// Errors: RunError.

#include <string>
#include <string_view>

namespace testkit {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() noexcept;
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe with both ends close-on-exec.
Pipe MakePipe();

// Reads the descriptor to its end and returns every byte. A read error ends the
// reading; what was read so far is kept.
std::string ReadAll(const Fd& fd);

// Every byte of the file at `path`, or "" when it cannot be opened: for /proc
// entries and other files that may vanish while they are read.
std::string ReadFileOrEmpty(const std::string& path);

// Writes all of `bytes`; returns false when the other end is gone or a write fails.
bool WriteAll(const Fd& fd, std::string_view bytes);

}  // namespace testkit
