#include "report_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "exit_cleanup.h"

namespace testkit {
namespace {

std::string Errno(int error) {
  std::string text = std::strerror(error);
  if (error == ENXIO) text += " (a FIFO that nobody reads)";
  return text;
}

bool WriteFile(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ::fsync(fd) == 0 || errno == EINVAL;
}

// Writes to a non-blocking pipe or terminal, waiting for room in steps, so a
// reader that stops cannot hold the run past `give_up` and a second.
bool WriteStream(int fd, std::string_view text, const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!deadline && give_up()) deadline = Clock::now() + std::chrono::seconds(1);
    if (deadline && Clock::now() >= *deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

}  // namespace

bool ReportFile::Open(const std::string& path, std::string_view placeholder, std::string& error) {
  path_ = path;
  struct stat st{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // /dev/stdout may name a file the shell opened for the console: appended to,
  // never replaced from under it.
  const bool device = path.starts_with("/dev/") || path.starts_with("/proc/");
  if (exists && (!S_ISREG(st.st_mode) || device)) {
    // Never blocks: a FIFO without a reader is ENXIO, not a wait in open().
    stream_.Reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                           (S_ISREG(st.st_mode) ? O_APPEND : 0)));
    if (!stream_.valid()) {
      error = "cannot write JUnit report to " + path + ": " + Errno(errno);
      return false;
    }
    return true;
  }
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  target_ = ec ? path : resolved.string();
  return Replace(placeholder, error);
}

bool ReportFile::Commit(std::string_view text, const std::function<bool()>& give_up,
                        std::string& error) {
  if (!stream_.valid()) return Replace(text, error);
  if (WriteStream(stream_.get(), text, give_up)) return true;
  error = "cannot write JUnit report to " + path_ + ": " + Errno(errno);
  return false;
}

bool ReportFile::Replace(std::string_view text, std::string& error) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path target(target_);
  // Appended piece by piece: GCC 12 at -O3 misreads "." + string (-Wrestrict).
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(serial++);
  name += ".tmp";
  const std::filesystem::path temp = target.parent_path() / name;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    const int saved = errno;
    if (saved == EACCES && ::access(target_.c_str(), W_OK) == 0) return Overwrite(text, error);
    error = "cannot write JUnit report to " + path_ + ": " + Errno(saved);
    return false;
  }
  // A second signal during the write removes the half-written file on its way out.
  exit_cleanup::AddPath(temp.string());
  bool done = WriteFile(fd.get(), text);
  int saved = errno;
  fd.Reset();
  if (done && ::rename(temp.c_str(), target.c_str()) != 0) done = false, saved = errno;
  if (!done) ::unlink(temp.c_str());
  exit_cleanup::RemovePath(temp.string());
  if (!done) error = "cannot write JUnit report to " + path_ + ": " + Errno(saved);
  return done;
}

bool ReportFile::Overwrite(std::string_view text, std::string& error) {
  // A writable report in a folder that is not: written in place, as before renames.
  Fd fd(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.valid() && WriteFile(fd.get(), text)) return true;
  error = "cannot write JUnit report to " + path_ + ": " + Errno(errno);
  return false;
}

}  // namespace testkit
