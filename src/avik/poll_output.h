#pragma once
// Standard output as a poll writes it: never blocking, whatever it is, so a poll
// whose reader stopped reading still ends when its perch is stopped, and telling
// how much of what was written the reader has taken, so a message leaves the
// pending set only once it was read:
//   pipe         what is not still in the pipe (FIONREAD) was read
//   local socket everything, once nothing is left in the send queue (SIOCOUTQ)
//                while the reader is still connected: a reader that goes away
//                takes its unread bytes with it, so after a hang-up nothing more
//                counts as read
//   file         everything, once flushed to disk (fdatasync)
//   device       (terminal, other character devices) everything, once written
// Two kinds are refused before anything is printed: a stdout that was closed at
// start-up, and a socket that cannot show what was read (TCP counts bytes as gone
// once the peer's kernel acknowledged them, read or not).
// Error policy: reports through results with errno set; nothing throws.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace avik {

enum class OutputKind { kPipe, kSocket, kFile, kDevice, kUnprovable, kClosed };

class PollOutput {
 public:
  explicit PollOutput(int fd);

  int fd() const { return fd_; }
  OutputKind kind() const { return kind_; }
  // Why nothing may be printed here, or "" when the output can be used.
  std::string Refusal() const;
  // Whether a reader can go away: only a pipe or socket tells its writer that.
  bool CanHangUp() const { return kind_ == OutputKind::kPipe || kind_ == OutputKind::kSocket; }

  // Writes some of `bytes`; -1 with errno EAGAIN when it would block (wait for
  // POLLOUT, or try again: a device gives no reliable POLLOUT), another errno
  // when the output failed.
  ssize_t Write(std::string_view bytes);
  // How many of the bytes written so far the reader has taken; false with errno
  // set when that cannot be made sure (a file that cannot be flushed).
  bool Consumed(size_t* consumed);
  size_t written() const { return written_; }

 private:
  int fd_;
  OutputKind kind_;
  size_t written_ = 0;
  size_t synced_ = 0;
};

}  // namespace avik
