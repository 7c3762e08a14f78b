#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace avik {
namespace {

bool closed_at_start[3] = {false, false, false};

}  // namespace

void ReserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed_at_start[fd] = true;
    // Opened for writing only: reading the reserved stdin fails with EBADF, which
    // ReadBody reports as a closed standard input.
    int held = ::open("/dev/null", O_WRONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool WasClosedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && closed_at_start[fd];
}

}  // namespace avik
