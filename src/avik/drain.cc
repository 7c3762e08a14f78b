#include "drain.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "file_io.h"

namespace avik {
namespace {

// Output is written in pieces of about this size, so a big backlog neither sits
// whole in memory nor waits for the last file before the first byte goes out.
constexpr size_t kFlushBytes = 1024 * 1024;
constexpr size_t kMaxFileBytes = kMaxBodyBytes + 4096;

class PerchLock {
 public:
  explicit PerchLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~PerchLock() { ::flock(fd_, LOCK_UN); }
  PerchLock(const PerchLock&) = delete;
  PerchLock& operator=(const PerchLock&) = delete;

 private:
  int fd_;
};

std::string Quarantine(int perch_fd, const PendingEntry& entry) {
  std::string from = std::string(entry.dir()) + "/" + entry.name;
  std::string to = std::string(kCorruptDir) + "/" + entry.name;
  ::mkdirat(perch_fd, kCorruptDir, 0700);
  if (::renameat(perch_fd, from.c_str(), perch_fd, to.c_str()) == 0) {
    return "avik: " + from + " is not a valid message; moved to " + to;
  }
  return "avik: " + from +
         " is not a valid message and cannot be moved aside: " + std::strerror(errno);
}

class Drainer {
 public:
  Drainer(int perch_fd, int out_fd) : perch_fd_(perch_fd), out_fd_(out_fd) {}

  DrainResult Run(const std::vector<PendingEntry>& entries) {
    dirs_[0] = TryOpenDirAt(perch_fd_, kInboxDir);
    dirs_[1] = TryOpenDirAt(perch_fd_, kHeldDir);
    ::mkdirat(perch_fd_, kDoneDir, 0700);
    done_ = TryOpenDirAt(perch_fd_, kDoneDir);
    for (const PendingEntry& entry : entries) {
      if (!Add(entry)) break;
      if (out_.size() >= kFlushBytes && !Flush()) break;
    }
    if (!result_.output_failed) Flush();
    // One flush of each directory per drain makes the removals durable.
    for (int i = 0; i < 2; ++i) {
      if (touched_[i]) ::fsync(dirs_[i].get());
    }
    if (done_.valid() && (touched_[0] || touched_[1])) ::fsync(done_.get());
    return std::move(result_);
  }

 private:
  bool Add(const PendingEntry& entry) {
    int dir = dirs_[entry.held].get();
    if (!TryReadFileAt(dir, entry.name.c_str(), kMaxFileBytes, raw_)) {
      if (errno != ENOENT) {
        result_.warnings.push_back("avik: cannot read " + std::string(entry.dir()) + "/" +
                                   entry.name + ": " + std::strerror(errno));
      }
      return true;
    }
    std::optional<Message> message = DecodeMessage(raw_);
    if (!message) {
      result_.warnings.push_back(Quarantine(perch_fd_, entry));
      return true;
    }
    AppendForPoll(out_, *message);
    batch_.emplace_back(&entry, out_.size());
    return true;
  }

  bool Flush() {
    size_t written = WriteSome(out_fd_, out_);
    int err = errno;
    for (const auto& [entry, end] : batch_) {
      if (end > written) break;
      Retire(*entry);
      touched_[entry->held] = true;
      ++result_.printed;
    }
    bool ok = written == out_.size();
    if (!ok) {
      result_.output_failed = true;
      result_.output_errno = err;
    }
    out_.clear();
    batch_.clear();
    return ok;
  }

  // Takes a printed message out of the pending set.
  void Retire(const PendingEntry& entry) {
    int dir = dirs_[entry.held].get();
    const char* name = entry.name.c_str();
    if (done_.valid() && ::renameat(dir, name, done_.get(), name) == 0) return;
    ::unlinkat(dir, name, 0);
  }

  int perch_fd_;
  int out_fd_;
  UniqueFd dirs_[2];  // inbox/, held/
  UniqueFd done_;
  bool touched_[2] = {false, false};
  std::string raw_;
  std::string out_;
  std::vector<std::pair<const PendingEntry*, size_t>> batch_;  // entry, end offset in out_
  DrainResult result_;
};

}  // namespace

void AppendForPoll(std::string& out, const Message& message) {
  out.append("__REPLY_TO__:").append(message.sender).append("\n").append(message.body);
  if (message.body.empty() || message.body.back() != '\n') out.push_back('\n');
}

DrainResult DrainPending(int perch_fd, int out_fd) {
  PerchLock lock(perch_fd);
  std::vector<PendingEntry> entries = ListPending(perch_fd, /*include_held=*/true);
  bool woken =
      std::any_of(entries.begin(), entries.end(), [](const PendingEntry& e) { return !e.held; });
  if (!woken) return DrainResult{};
  return Drainer(perch_fd, out_fd).Run(entries);
}

}  // namespace avik
