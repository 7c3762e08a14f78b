#include "storm_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace storm {
namespace {

constexpr std::string_view kNames[] = {"pipe", "pipe-slow", "pipe-partial", "pipe-never", "pipe-pause",
                                       "socket", "socket-partial", "tty", "tty-never",
                                       "file", "dev-full", "closed"};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string_view ReaderKindName(ReaderKind kind) { return kNames[static_cast<int>(kind)]; }

bool ParseReaderKind(std::string_view name, ReaderKind* kind) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) {
      *kind = static_cast<ReaderKind>(i);
      return true;
    }
  }
  return false;
}

Reader::Reader(ReaderKind kind, size_t limit, const std::filesystem::path& scratch)
    : kind_(kind), limit_(limit) {
  switch (kind) {
    case ReaderKind::kPipe:
    case ReaderKind::kPipeSlow:
    case ReaderKind::kPipePartial:
    case ReaderKind::kPipeNever:
    case ReaderKind::kPipePause: {
      testkit::Pipe pipe = testkit::MakePipe();
      ours_ = std::move(pipe.read);
      child_ = std::move(pipe.write);
      break;
    }
    case ReaderKind::kSocket:
    case ReaderKind::kSocketPartial: {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
      ours_.Reset(pair[0]);
      child_.Reset(pair[1]);
      break;
    }
    case ReaderKind::kTty:
    case ReaderKind::kTtyNever: {
      int master, slave;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) Fail("openpty");
      ours_.Reset(master);
      child_.Reset(slave);
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      // Raw, so the bytes read are the bytes written (no CR added before LF).
      termios mode{};
      ::tcgetattr(slave, &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(slave, TCSANOW, &mode);
      break;
    }
    case ReaderKind::kFile:
      file_ = scratch / ("out-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
      child_.Reset(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!child_.valid()) Fail("open " + file_.string());
      break;
    case ReaderKind::kDevFull:
      child_.Reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (!child_.valid()) Fail("open /dev/full");
      break;
    case ReaderKind::kClosed:
      break;
  }
  if (ours_.valid()) thread_ = std::thread([this] { Loop(); });
}

Reader::~Reader() {
  finishing_ = true;
  if (thread_.joinable()) thread_.join();
}

void Reader::ChildStarted() { child_.Reset(); }

void Reader::Loop() {
  const bool never = kind_ == ReaderKind::kPipeNever || kind_ == ReaderKind::kTtyNever;
  const bool partial = kind_ == ReaderKind::kPipePartial || kind_ == ReaderKind::kSocketPartial;
  char buf[65536];
  int idle_after_finish = 0;
  if (kind_ == ReaderKind::kPipePause) {
    // A reader that looks away for seconds, whatever the writer does meanwhile.
    auto resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<size_t>(limit_, 3000));
    while (std::chrono::steady_clock::now() < resume) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (true) {
    if (never && !finishing_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // A pipe nobody read is closed unread; a terminal counts as read once written,
    // so what the poll left in it is taken now.
    if (never && kind_ == ReaderKind::kPipeNever) break;
    pollfd p{ours_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 20);
    if (ready == 0) {
      // The poll has ended, yet something still holds its output open.
      if (finishing_ && ++idle_after_finish > 100) break;
      continue;
    }
    size_t want = sizeof buf;
    if (kind_ == ReaderKind::kPipeSlow) want = 512;
    if (partial) {
      std::lock_guard<std::mutex> lock(mutex_);
      want = std::min(want, limit_ - std::min(limit_, got_.size()));
    }
    if (want == 0) {
      // Holding the output a while before closing it gives the poll time to look
      // at what was read, as a reader that stops and later goes away does.
      for (int i = 0; i < 20 && !finishing_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      break;
    }
    ssize_t n = ::read(ours_.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      saw_end_ = true;  // end of file, or EIO from a terminal whose writers are gone
      break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    got_.append(buf, static_cast<size_t>(n));
    if (kind_ == ReaderKind::kPipeSlow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A partial reader goes away while the poll may still be writing.
  ours_.Reset();
}

std::string Reader::Finish(bool* complete) {
  finishing_ = true;
  if (thread_.joinable()) thread_.join();
  if (kind_ == ReaderKind::kFile) {
    got_ = testkit::ReadFileOrEmpty(file_.string());
    saw_end_ = true;
  }
  *complete = saw_end_;
  return got_;
}

}  // namespace storm
