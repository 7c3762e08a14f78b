#include "poll_output.h"

#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace avik {
namespace {

OutputKind KindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OutputKind::kOther;
  if (S_ISFIFO(st.st_mode)) return OutputKind::kPipe;
  if (S_ISSOCK(st.st_mode)) return OutputKind::kSocket;
  if (S_ISREG(st.st_mode)) return OutputKind::kFile;
  return OutputKind::kOther;
}

}  // namespace

PollOutput::PollOutput(int fd) : fd_(fd), kind_(KindOf(fd)) {}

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
        if (pfd.revents & POLLERR) {
          errno = EPIPE;
          return -1;
        }
        errno = EAGAIN;
        return -1;
      }
      n = ::write(fd_, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
      break;
    }
    case OutputKind::kSocket:
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    default:
      n = ::write(fd_, bytes.data(), bytes.size());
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
      if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) unread = 0;
      if (unread == 0) synced_ = written_;
      *consumed = synced_;
      return true;
    case OutputKind::kFile:
      if (synced_ != written_) {
        if (::fdatasync(fd_) != 0) return false;
        synced_ = written_;
      }
      *consumed = synced_;
      return true;
    case OutputKind::kOther:
      break;
  }
  *consumed = written_;
  return true;
}

}  // namespace avik
