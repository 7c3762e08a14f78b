#include "drain.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "file_io.h"
#include "text_encoding.h"

namespace avik {
namespace {

// Output is formed in pieces of about this size, so a big backlog neither sits
// whole in memory nor waits for the last file before the first byte goes out.
constexpr size_t kFlushBytes = 1024 * 1024;
constexpr size_t kMaxFileBytes = kMaxBodyBytes + 4096;
// While a reader takes its time, how often to look at what it has read.
constexpr int kFirstLookUs = 50;
constexpr int kLastLookUs = 10000;

// A failure to read that may pass (out of descriptors, memory, a failing disk),
// rather than a file that will never be a message (too big, a directory, a link).
bool IsPassing(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EAGAIN ||
         err == EINTR;
}

// What a file that failed to open as a message is.
std::string Describe(int err) {
  switch (err) {
    case EFBIG:
      return "larger than any message";
    case EISDIR:
      return "a directory";
    case ELOOP:
      return "a symbolic link";
    case EINVAL:
      return "not a regular file";
    default:
      return std::strerror(err);
  }
}

class Drainer {
 public:
  Drainer(Claims& claims, PollOutput& output, DrainWaiter& waiter, PollFormat format)
      : claims_(claims), output_(output), waiter_(waiter), format_(format) {}

  DrainResult Run() {
    queued_ = output_.written();
    batch_ = claims_.Claim(&result_.error);
    ends_.assign(batch_.size(), kNotPrinted);
    bool ok = true;
    for (size_t i = 0; ok && i < batch_.size(); ++i) ok = Add(i);
    if (ok) ok = Send();
    if (ok) WaitUntilRead();
    Settle();
    return std::move(result_);
  }

 private:
  static constexpr size_t kNotPrinted = static_cast<size_t>(-1);

  // Formats the message in pieces, sending each full piece; false when the
  // output failed or the waiter ended the drain.
  bool Add(size_t i) {
    const PendingEntry& entry = batch_[i];
    if (!TryReadFileAt(claims_.dir_fd(), Claims::FileName(entry).c_str(), kMaxFileBytes, raw_)) {
      int err = errno;
      if (IsPassing(err)) {
        // Stays claimed, so it goes back and is tried again by the next drain.
        result_.warnings.push_back("avik: cannot read " + std::string(entry.dir()) + "/" +
                                   entry.name + ": " + std::strerror(err));
      } else {
        result_.warnings.push_back(claims_.Quarantine(entry, Describe(err)));
      }
      return true;
    }
    std::optional<MessageView> message = DecodeMessage(raw_);
    // The name is the message's id in JSON, which holds only UTF-8.
    if (!message || !IsValidUtf8(entry.name)) {
      result_.warnings.push_back(claims_.Quarantine(
          entry, message ? "its name is not UTF-8" : "not in the message format"));
      return true;
    }
    PollEncoder encoder(*message, entry.name, format_);
    while (!encoder.Append(out_, kFlushBytes)) {
      if (!Send()) return false;
    }
    ends_[i] = queued_ + out_.size();
    return out_.size() < kFlushBytes || Send();
  }

  // Writes out_, retiring messages as the reader takes them; false when the
  // output failed or the waiter ended the drain.
  bool Send() {
    std::string_view rest = out_;
    while (!rest.empty()) {
      ssize_t n = output_.Write(rest);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail(errno);
      struct pollfd pfd = {output_.fd(), POLLOUT, 0};
      if (!waiter_.Wait(pfd, -1)) return End();
    }
    queued_ += out_.size();
    out_.clear();
    return true;
  }

  // Waits until the reader has taken everything written, then retires the batch.
  void WaitUntilRead() {
    for (int look_us = kFirstLookUs;; look_us = std::min(look_us * 2, kLastLookUs)) {
      size_t consumed = 0;
      if (!output_.Consumed(&consumed)) {
        Fail(errno);
        return;
      }
      if (consumed == output_.written()) break;
      struct pollfd pfd = {output_.fd(), 0, 0};
      if (!waiter_.Wait(pfd, look_us)) {
        End();
        return;
      }
      if (pfd.revents & (POLLERR | POLLHUP)) {
        Fail(EPIPE);
        return;
      }
    }
    // All read: what was not printed goes back, the rest leaves in one move.
    for (size_t i = next_; i < batch_.size(); ++i) {
      if (ends_[i] == kNotPrinted) {
        claims_.PutBack(batch_[i]);
      } else {
        ++result_.printed;
      }
    }
    if (!claims_.RetireAll(&result_.error)) result_.printed = 0;
    next_ = batch_.size();
  }

  // Retires every message whose bytes the reader has all taken; false when
  // something failed (result_ says what).
  bool RetireRead() {
    size_t consumed = 0;
    if (!output_.Consumed(&consumed)) return Fail(errno);
    for (; next_ < batch_.size() && (ends_[next_] == kNotPrinted || ends_[next_] <= consumed);
         ++next_) {
      if (ends_[next_] == kNotPrinted) continue;
      if (!claims_.Retire(batch_[next_], &result_.error)) return false;
      ++result_.printed;
    }
    return true;
  }

  bool Fail(int err) {
    if (result_.error.empty()) {
      result_.output_failed = true;
      result_.output_errno = err;
    }
    return false;
  }
  bool End() {
    result_.ended = true;
    return false;
  }

  // Whatever the reader did not take goes back to the pending set.
  void Settle() {
    // Whatever was read before the output failed or the drain was ended counts.
    if (result_.error.empty()) RetireRead();
    for (size_t i = next_; i < batch_.size(); ++i) claims_.PutBack(batch_[i]);
  }

  Claims& claims_;
  PollOutput& output_;
  DrainWaiter& waiter_;
  PollFormat format_;
  std::vector<PendingEntry> batch_;
  std::vector<size_t> ends_;  // per message, its end offset in the output
  size_t queued_ = 0;         // bytes written before out_
  size_t next_ = 0;           // first message not yet retired
  std::string raw_;
  std::string out_;
  DrainResult result_;
};

}  // namespace

DrainResult DrainPending(Claims& claims, PollOutput& output, DrainWaiter& waiter,
                         PollFormat format) {
  return Drainer(claims, output, waiter, format).Run();
}

}  // namespace avik
