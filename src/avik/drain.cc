#include "drain.h"

#include <algorithm>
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
// While another process holds the perch's lock, how often to try it again.
constexpr int kFirstLockLookUs = 200;
constexpr int kLastLockLookUs = 20000;

class Drainer {
 public:
  Drainer(Claims& claims, PollOutput& output, DrainWaiter& waiter, PollFormat format)
      : claims_(claims), output_(output), waiter_(waiter), format_(format) {}

  DrainResult Run() {
    queued_ = output_.written();
    bounds_.push_back(queued_);
    try {
      bool ok = ClaimBatch();
      ends_.assign(batch_.size(), kNotPrinted);
      for (size_t i = 0; ok && i < batch_.size(); ++i) ok = Add(i);
      if (ok) ok = Send();
      if (ok) WaitUntilRead();
    } catch (const Error& error) {
      // The poll ends on an error of the perch's (a `ready` it can no longer
      // read): what the reader already has must not come to it again, and the
      // caller learns that it has some.
      ends_.resize(batch_.size(), kNotPrinted);
      Settle();
      if (result_.printed == 0) throw;
      result_.ending_error = error;
    } catch (...) {
      ends_.resize(batch_.size(), kNotPrinted);
      Settle();
      throw;
    }
    Settle();
    return std::move(result_);
  }

 private:
  static constexpr size_t kNotPrinted = static_cast<size_t>(-1);
  static constexpr size_t kUnknown = static_cast<size_t>(-1);

  // Claims the batch, waiting while another process holds the perch's lock; false
  // when the waiter ended the drain meanwhile.
  bool ClaimBatch() {
    for (int look_us = kFirstLockLookUs;; look_us = std::min(look_us * 2, kLastLockLookUs)) {
      bool busy = false;
      batch_ = claims_.Claim(&result_.error, &result_.warnings, &busy);
      if (!busy) {
        NotePutOff(claims_.put_off().failures, claims_.put_off().why);
        return true;
      }
      struct pollfd none = {-1, 0, 0};
      if (!waiter_.Wait(none, look_us)) return End();
    }
  }

  // Formats the message in pieces, sending each full piece; false when the
  // output failed or the waiter ended the drain.
  bool Add(size_t i) {
    const PendingEntry& entry = batch_[i];
    const std::string file = Claims::FileName(entry);
    if (!TryReadFileAt(claims_.dir_fd(), file.c_str(), kMaxFileBytes, raw_)) {
      int err = errno;
      // Judged by what the file is: a failing call's errno says nothing of the
      // file, and a message set aside for it would be lost.
      if (std::string why = WhyNoFileToRead(claims_.dir_fd(), file.c_str(), kMaxFileBytes);
          !why.empty()) {
        result_.warnings.push_back(claims_.Quarantine(entry, why));
        return true;
      }
      // It stays pending, and is tried again after a pause, however long the
      // failure lasts.
      std::string why =
          "cannot read " + std::string(entry.dir()) + "/" + entry.name + ": " + std::strerror(err);
      int failures = claims_.PutBackForLater(entry);
      if (failures == 1) result_.warnings.push_back("avik: " + why + "; trying again later");
      NotePutOff(failures, why);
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
    bounds_.push_back(ends_[i]);
    // Ending: this was the message in hand; it goes out, and nothing after it.
    if (finishing_) return Send() && End();
    return out_.size() < kFlushBytes || Send();
  }

  // Writes out_, retiring messages as the reader takes them; false when the
  // output failed or the waiter ended the drain.
  bool Send() {
    std::string_view rest = out_;
    while (!rest.empty()) {
      size_t at = queued_ + (out_.size() - rest.size());
      std::string_view piece = rest;
      if (finishing_) {
        size_t stop = EndOfMessageAt(at);
        if (stop == at) return End();
        if (stop != kUnknown) piece = rest.substr(0, stop - at);
      }
      ssize_t n = output_.Write(piece);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail(errno);
      struct pollfd pfd = {output_.fd(), POLLOUT, 0};
      if (finishing_) {
        if (!WaitToFinish(pfd)) return End();
      } else if (!waiter_.Wait(pfd, -1)) {
        // A message half written would leave its line cut: the reader gets the
        // rest first, while it keeps reading.
        if (EndOfMessageAt(at) == at) return End();
        finishing_ = true;
        finish_by_ = std::chrono::steady_clock::now() + kFinishBound;
      }
    }
    queued_ += out_.size();
    out_.clear();
    return true;
  }

  // Where the message written at output offset `at` ends: `at` itself when no
  // message is half written there, kUnknown while it is still being formed.
  size_t EndOfMessageAt(size_t at) const {
    auto bound = std::lower_bound(bounds_.begin(), bounds_.end(), at);
    return bound == bounds_.end() ? kUnknown : *bound;
  }

  // While finishing: waits for the output until finish_by_; false once it passed.
  bool WaitToFinish(struct pollfd& pfd) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        finish_by_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A device may not report room reliably: look again within a slice.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 10)));
    return rc >= 0 || errno == EINTR;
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
    // All read: what was not printed goes back, the rest leaves in one move, unless
    // something could not go back: the move would take it along into done/.
    size_t printed = 0;
    for (size_t i = next_; i < batch_.size(); ++i) {
      if (ends_[i] == kNotPrinted) {
        claims_.PutBack(batch_[i]);
      } else {
        ++printed;
      }
    }
    if (claims_.outstanding() != printed) {
      RetireRead();
      return;
    }
    result_.printed += printed;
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

  // After finishing a message, gives the reader what is left of kFinishBound to
  // take it, so it need not come again.
  void WaitForFinishedRead() {
    for (int look_us = kFirstLookUs; std::chrono::steady_clock::now() < finish_by_;
         look_us = std::min(look_us * 2, kLastLookUs)) {
      size_t consumed = 0;
      if (!output_.Consumed(&consumed) || consumed == output_.written()) return;
      struct pollfd pfd = {output_.fd(), 0, 0};
      if (::poll(&pfd, 1, std::max(1, look_us / 1000)) > 0 &&
          (pfd.revents & (POLLERR | POLLHUP))) {
        return;
      }
    }
  }

  void NotePutOff(int failures, const std::string& why) {
    if (failures > result_.read_failures) {
      result_.read_failures = failures;
      result_.read_failure = why;
    }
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
    if (finishing_ && !result_.output_failed) WaitForFinishedRead();
    // Whatever was read before the output failed or the drain was ended counts.
    if (result_.error.empty()) RetireRead();
    for (size_t i = next_; i < batch_.size(); ++i) claims_.PutBack(batch_[i]);
  }

  Claims& claims_;
  PollOutput& output_;
  DrainWaiter& waiter_;
  PollFormat format_;
  std::vector<PendingEntry> batch_;
  std::vector<size_t> ends_;    // per message, its end offset in the output
  std::vector<size_t> bounds_;  // offsets between whole messages, ascending
  size_t queued_ = 0;           // bytes written before out_
  size_t next_ = 0;             // first message not yet retired
  bool finishing_ = false;      // ended with a message half written
  std::chrono::steady_clock::time_point finish_by_;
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
