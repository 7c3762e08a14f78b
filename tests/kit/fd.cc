/*
 * Implements the ownership of file descriptors and whole reads and writes over them. Moves go
 * through Release and Reset, so a descriptor passes to one new owner and the one it replaces is
 * closed. The read and write loops try again when a signal interrupts them.
 */
#include "fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "run_error.h"

namespace testkit {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Fd::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ErrnoError("cannot create a pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::string ReadFileOrEmpty(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? ReadAll(fd) : std::string();
}

std::string ReadAll(const Fd& fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and any error but EINTR end here alike, with the bytes read so far.
      return bytes;
    }
  }
}

bool WriteAll(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      // One write may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace testkit
