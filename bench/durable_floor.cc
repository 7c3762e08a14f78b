// durable_floor <folder>: the least a process can do to store a message durably,
// which `avik deliver` is measured against. Reads the body on stdin, writes it
// to <folder>/tmp/<name>, flushes the file, renames it into <folder>/inbox/ and
// flushes that directory: the steps and the two fsyncs of a delivery, without
// anything else. Built and started as avik is (static, posix_spawn), so the
// ratio leaves process start-up and disk latency on both sides of it.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "durable_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: durable_floor <folder>\n");
    return 2;
  }
  std::string body;
  char buf[65536];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) return Fail("read");
    if (n > 0) body.append(buf, static_cast<size_t>(n));
  }
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string name =
      std::to_string(now.tv_sec) + std::to_string(now.tv_nsec) + "." + std::to_string(::getpid());
  std::string folder = argv[1];
  int tmp = ::open((folder + "/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int inbox = ::open((folder + "/inbox").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0 || inbox < 0) return Fail("open folder");
  int fd = ::openat(tmp, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create");
  if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    return Fail("write");
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Fail("fsync file");
  if (::renameat(tmp, name.c_str(), inbox, name.c_str()) != 0) return Fail("rename");
  if (::fsync(inbox) != 0) return Fail("fsync folder");
  return 0;
}
