#include "poll_output.h"

#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "standard_streams.h"

namespace avik {
namespace {

// A write to a device that blocks this long is cut short by SIGALRM. Setting
// O_NONBLOCK would change a terminal for every process that shares it (the
// shell included, should the poll die before clearing it), and opening the
// device again can have effects of its own (a serial line toggles its lines).
constexpr suseconds_t kDeviceSliceUs = 10000;

void IgnoreAlarm(int) {}

// Arms an alarm for one write and disarms it after. The handler is installed
// without SA_RESTART, so the alarm ends the write instead of resuming it; avik has
// no other threads the signal could land on. The alarm repeats: one that fired
// before the write began to block (the poll descheduled in between) would
// otherwise leave the write blocked for good.
class WriteDeadline {
 public:
  WriteDeadline() {
    static const bool installed = [] {
      struct sigaction action = {};
      action.sa_handler = IgnoreAlarm;
      sigemptyset(&action.sa_mask);
      return ::sigaction(SIGALRM, &action, nullptr) == 0;
    }();
    armed_ = installed && Set(kDeviceSliceUs);
  }
  ~WriteDeadline() {
    if (armed_) Set(0);
  }
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

 private:
  static bool Set(suseconds_t us) {
    struct itimerval timer = {{0, us}, {0, us}};
    return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
  }
  bool armed_ = false;
};

// Only a local stream socket counts its queue until the reader has read it.
OutputKind SocketKind(int fd) {
  int domain = 0, type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return OutputKind::kUnprovable;
  size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return OutputKind::kUnprovable;
  bool stream = type == SOCK_STREAM || type == SOCK_SEQPACKET;
  return domain == AF_UNIX && stream ? OutputKind::kSocket : OutputKind::kUnprovable;
}

OutputKind KindOf(int fd) {
  if (WasClosedAtStart(fd)) return OutputKind::kClosed;
  struct stat st;
  if (::fstat(fd, &st) != 0) return OutputKind::kClosed;
  if (S_ISFIFO(st.st_mode)) return OutputKind::kPipe;
  if (S_ISSOCK(st.st_mode)) return SocketKind(fd);
  if (S_ISREG(st.st_mode)) return OutputKind::kFile;
  return OutputKind::kDevice;
}

// Whether the reader hung up or the socket failed. Sticky, so when it holds after
// a look at the send queue, that look may have seen a queue the hang-up emptied.
bool HungUp(int fd) {
  struct pollfd pfd = {fd, 0, 0};
  return ::poll(&pfd, 1, 0) != 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

PollOutput::PollOutput(int fd) : fd_(fd), kind_(KindOf(fd)) {}

std::string PollOutput::Refusal() const {
  switch (kind_) {
    case OutputKind::kClosed:
      return "standard output is closed";
    case OutputKind::kUnprovable:
      return "standard output is a socket that cannot show what its reader has read (TCP, or "
             "another network or datagram socket); read the poll through a pipe";
    default:
      return "";
  }
}

ssize_t PollOutput::Write(std::string_view bytes) {
  ssize_t n;
  switch (kind_) {
    case OutputKind::kPipe: {
      // Setting O_NONBLOCK would change the descriptor for every process that
      // shares it. A pipe with room (POLLOUT) takes up to PIPE_BUF bytes without
      // blocking, so those are written only after asking.
      struct pollfd pfd = {fd_, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, 0);
      if (ready < 0) return -1;
      if (ready == 0 || !(pfd.revents & POLLOUT)) {
        errno = (pfd.revents & POLLERR) ? EPIPE : EAGAIN;
        return -1;
      }
      n = ::write(fd_, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
      break;
    }
    case OutputKind::kSocket:
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case OutputKind::kDevice: {
      WriteDeadline deadline;
      n = ::write(fd_, bytes.data(), bytes.size());
      // Cut short with nothing written: the device is full, not failed.
      if (n < 0 && errno == EINTR) errno = EAGAIN;
      break;
    }
    case OutputKind::kFile:
      n = ::write(fd_, bytes.data(), bytes.size());
      break;
    default:
      errno = EBADF;
      return -1;
  }
  if (n > 0) written_ += static_cast<size_t>(n);
  if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  return n;
}

bool PollOutput::Consumed(size_t* consumed) {
  int unread = 0;
  switch (kind_) {
    case OutputKind::kPipe:
      // Bytes other writers of the pipe put there count as unread too, which only
      // delays retiring; when the count is not to be had, written is all we know.
      if (::ioctl(fd_, FIONREAD, &unread) != 0) unread = 0;
      *consumed = written_ - std::min<size_t>(written_, static_cast<size_t>(unread));
      return true;
    case OutputKind::kSocket:
      // An empty queue proves reading only while the reader is still there: a
      // reader that closes takes its unread bytes with it.
      if (::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0 && !HungUp(fd_)) synced_ = written_;
      *consumed = synced_;
      return true;
    case OutputKind::kFile:
      if (synced_ != written_) {
        if (::fdatasync(fd_) != 0) return false;
        synced_ = written_;
      }
      *consumed = synced_;
      return true;
    default:
      break;
  }
  *consumed = written_;
  return true;
}

}  // namespace avik
