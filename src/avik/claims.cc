#include "claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "avik_error.h"
#include "file_io.h"

namespace avik {
namespace {

// The perch's flock, tried once: a holder stopped by SIGSTOP or a freezer would
// hold a blocking caller for good. A file system without flock counts as free.
class PerchLock {
 public:
  explicit PerchLock(int fd) : fd_(fd) {
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
    busy_ = rc != 0 && errno == EWOULDBLOCK;
  }
  ~PerchLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  PerchLock(const PerchLock&) = delete;
  PerchLock& operator=(const PerchLock&) = delete;

  bool busy() const { return busy_; }

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// How long a message that failed to read for a passing reason is passed over.
constexpr auto kFirstLater = std::chrono::milliseconds(100);
constexpr auto kLastLater = std::chrono::seconds(5);

PendingEntry FromFileName(const std::string& file) {
  return {file.substr(1), file[0] == 'h'};
}

// Moves claimed_dir/<file> back to inbox/ or held/. True when it is back, or
// already gone from the claim; false when it stays claimed (inbox/ or held/
// cannot be opened, say).
bool MoveBack(int perch_fd, int claimed_dir, const std::string& file) {
  PendingEntry entry = FromFileName(file);
  UniqueFd dest = TryOpenDirAt(perch_fd, entry.dir());
  if (!dest.valid()) return false;
  return ::renameat(claimed_dir, file.c_str(), dest.get(), entry.name.c_str()) == 0 ||
         errno == ENOENT;
}

// Whether dirfd/name holds an entry, read no further than the first.
bool HasEntries(int dirfd, const char* name) {
  UniqueFd fd = TryOpenDirAt(dirfd, name);
  DIR* dir = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (dir == nullptr) return false;
  fd.Release();  // owned by dir now
  bool found = false;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// When the poll that owns claimed/<name> is gone (its lock can be taken), puts its
// messages back and removes its directory. True when that poll is still alive.
bool ReturnIfDead(int perch_fd, int claimed_fd, const std::string& name) {
  UniqueFd dir = TryOpenDirAt(claimed_fd, name.c_str());
  if (!dir.valid()) return false;
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return true;
  // A live poll retires a batch by moving its folder into done/ and only then lets
  // go of the lock, without the perch lock. So a lock taken here may be on a
  // folder that has just left claimed/: its messages were printed and must stay.
  struct stat held, listed;
  if (::fstat(dir.get(), &held) != 0 ||
      ::fstatat(claimed_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_ino != listed.st_ino || held.st_dev != listed.st_dev) {
    return false;
  }
  bool all_back = true;
  for (const std::string& file : ListNames(dir.get(), std::string(kClaimedDir) + "/" + name)) {
    all_back = MoveBack(perch_fd, dir.get(), file) && all_back;
  }
  if (all_back) ::unlinkat(claimed_fd, name.c_str(), AT_REMOVEDIR);
  return false;
}

// Returns every dead poll's claim but `own`; true when another poll's is alive.
bool ReturnDead(int perch_fd, const std::string& own) {
  UniqueFd claimed = TryOpenDirAt(perch_fd, kClaimedDir);
  if (!claimed.valid()) return false;
  bool live = false;
  for (const std::string& name : ListNames(claimed.get(), std::string(kClaimedDir) + "/")) {
    if (name != own) live = ReturnIfDead(perch_fd, claimed.get(), name) || live;
  }
  return live;
}

// Moves from_dir/<file>, pending as `entry`, to corrupt/; sets *moved and returns
// the warning, which says `why` and, when it stays, the real cause.
std::string MoveToCorrupt(int perch_fd, int from_dir, const std::string& file,
                          const PendingEntry& entry, const std::string& why, bool* moved) {
  std::string shown = std::string(entry.dir()) + "/" + entry.name;
  std::string to = std::string(kCorruptDir) + "/" + entry.name;
  // The first failure is the cause: a full disk fails the mkdir with ENOSPC, and
  // the open that follows would only say ENOENT.
  int err = ::mkdirat(perch_fd, kCorruptDir, 0700) == 0 || errno == EEXIST ? 0 : errno;
  UniqueFd corrupt = TryOpenDirAt(perch_fd, kCorruptDir);
  if (!corrupt.valid() && err == 0) err = errno;
  *moved =
      corrupt.valid() && ::renameat(from_dir, file.c_str(), corrupt.get(), entry.name.c_str()) == 0;
  if (*moved) return "avik: " + shown + " is not a valid message (" + why + "); moved to " + to;
  if (corrupt.valid()) err = errno;
  return "avik: " + shown + " is not a valid message (" + why + ") and cannot be moved to " +
         kCorruptDir + "/: " + std::strerror(err) +
         "; left in place and passed over until this poll ends";
}

}  // namespace

Claims::~Claims() {
  if (!dir_.valid()) return;
  for (const std::string& file : outstanding_) MoveBack(perch_fd_, dir_.get(), file);
  UniqueFd claimed = TryOpenDirAt(perch_fd_, kClaimedDir);
  if (claimed.valid()) ::unlinkat(claimed.get(), name_.c_str(), AT_REMOVEDIR);
}

std::string Claims::FileName(const PendingEntry& entry) {
  return (entry.held ? "h" : "i") + entry.name;
}

bool Claims::Open(std::string* error) {
  if (dir_.valid()) return true;
  try {
    UniqueFd claimed = OpenOrMakeDirAt(perch_fd_, kClaimedDir, kClaimedDir);
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d.", static_cast<int>(::getpid()));
    name_ = pid + RandomHex(4);
    // Made and locked under the perch lock, so no other poll sees it unlocked.
    std::string path = std::string(kClaimedDir) + "/" + name_;
    dir_ = OpenOrMakeDirAt(claimed.get(), name_.c_str(), path);
    if (::flock(dir_.get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      dir_.Reset();
      ::unlinkat(claimed.get(), name_.c_str(), AT_REMOVEDIR);
      throw SystemError("cannot lock " + path, err);
    }
  } catch (const Error& e) {
    // e's line already starts with "avik: ": say which command instead.
    std::string_view what = e.what();
    if (what.substr(0, 6) == "avik: ") what.remove_prefix(6);
    *error = "avik poll: " + std::string(what);
    return false;
  }
  return true;
}

bool TryReturnDeadClaims(int perch_fd) {
  PerchLock lock(perch_fd);
  if (lock.busy()) return false;
  ReturnDead(perch_fd, "");
  return true;
}

std::string BusyNote(const std::string& command, const std::string& path) {
  return EscapeForDisplay("avik " + command + ": " + path +
                          " is locked by a poll at work (or one that is stopped); messages a "
                          "dead poll had claimed are left out");
}

std::vector<PendingEntry> Claims::Claim(std::string* error, std::vector<std::string>* warnings,
                                        bool* busy) {
  *busy = false;
  put_off_ = {};
  std::vector<PendingEntry> claimed;
  {
    PerchLock lock(perch_fd_);
    if (lock.busy()) {
      *busy = true;
      return claimed;
    }
    others_claiming_ = ReturnDead(perch_fd_, name_);
    // The folder is made and locked under the perch lock, so no other poll sees
    // it unlocked and takes it for a dead one.
    if (!dir_.valid() && HasEntries(perch_fd_, kInboxDir) && !Open(error)) return claimed;
  }
  // What could not go back after the last batch (inbox/ could not be opened, say)
  // is tried again, rather than left claimed for the life of the poll.
  if (dir_.valid() && !outstanding_.empty()) {
    std::vector<std::string> stuck(outstanding_.begin(), outstanding_.end());
    for (const std::string& file : stuck) {
      if (MoveBack(perch_fd_, dir_.get(), file)) outstanding_.erase(file);
    }
  }
  // Each move is atomic, and a message another poll took first fails with ENOENT:
  // the moves need no lock, however many there are.
  std::vector<PendingEntry> entries = ListPending(perch_fd_, /*include_held=*/true);
  auto now = std::chrono::steady_clock::now();
  std::unordered_map<std::string, Later> still_later;
  std::erase_if(entries, [&](const PendingEntry& e) {
    if (set_aside_.count(e.name) > 0) return true;
    auto later = later_.find(e.name);
    if (later == later_.end()) return false;
    still_later.insert(*later);
    return later->second.due > now;
  });
  later_ = std::move(still_later);  // forgets the ones that are no longer pending
  bool woken =
      std::any_of(entries.begin(), entries.end(), [](const PendingEntry& e) { return !e.held; });
  if (!woken || !dir_.valid()) return claimed;
  claimed.reserve(entries.size());
  UniqueFd dirs[2];
  for (PendingEntry& entry : entries) {
    std::string from = std::string(entry.dir()) + "/" + entry.name;
    UniqueFd& source = dirs[entry.held];
    if (!source.valid()) source = TryOpenDirAt(perch_fd_, entry.dir());
    if (!source.valid()) {
      if (errno == ENOENT) continue;  // the folder went, with its messages
      *error = "avik poll: cannot open " + std::string(entry.dir()) + "/ to take message " + from +
               " out of the pending set: " + std::strerror(errno) + "; nothing more is printed";
      break;
    }
    // A name of NAME_MAX bytes has no room for the prefix; no sender makes one,
    // and failing the whole claim on it would stall every message behind it. The
    // name tells, not the rename's errno, which a failing call could give any
    // message.
    if (entry.name.size() >= NAME_MAX) {
      bool moved = false;
      warnings->push_back(MoveToCorrupt(perch_fd_, source.get(), entry.name, entry,
                                        "its name is too long", &moved));
      if (!moved) set_aside_.insert(entry.name);
      continue;
    }
    std::string file = FileName(entry);
    if (::renameat(source.get(), entry.name.c_str(), dir_.get(), file.c_str()) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      std::string why =
          "cannot take message " + from + " out of the pending set: " + std::strerror(errno);
      if (IsPassingError(errno)) {
        // It stays where it is, passed over for a while as one that fails to read
        // is; the rest wait for the next look, oldest first.
        put_off_ = {Postpone(entry.name), why};
        if (put_off_.failures == 1)
          warnings->push_back("avik poll: " + why + "; trying again later");
        break;
      }
      *error = "avik poll: " + why + "; nothing more is printed";
      break;
    }
    outstanding_.insert(std::move(file));
    claimed.push_back(std::move(entry));
  }
  return claimed;
}

bool Claims::Retire(const PendingEntry& entry, std::string* error) {
  std::string file = FileName(entry);
  if (!done_.valid()) {
    ::mkdirat(perch_fd_, kDoneDir, 0700);
    done_ = TryOpenDirAt(perch_fd_, kDoneDir);
  }
  bool ok = (done_.valid() &&
             ::renameat(dir_.get(), file.c_str(), done_.get(), entry.name.c_str()) == 0) ||
            ::unlinkat(dir_.get(), file.c_str(), 0) == 0 || errno == ENOENT;
  if (!ok) {
    *error = "avik poll: printed message " + std::string(entry.dir()) + "/" + entry.name +
             " but cannot remove it from the pending set: " + std::strerror(errno) +
             "; it may be printed again";
    return false;
  }
  outstanding_.erase(file);
  return true;
}

bool Claims::RetireAll(std::string* error) {
  if (!dir_.valid() || outstanding_.empty()) return true;
  UniqueFd claimed = TryOpenDirAt(perch_fd_, kClaimedDir);
  if (!done_.valid()) {
    ::mkdirat(perch_fd_, kDoneDir, 0700);
    done_ = TryOpenDirAt(perch_fd_, kDoneDir);
  }
  std::string to = name_ + "." + std::to_string(batches_++);
  if (claimed.valid() && done_.valid() &&
      ::renameat2(claimed.get(), name_.c_str(), done_.get(), to.c_str(), RENAME_NOREPLACE) == 0) {
    outstanding_.clear();
    dir_.Reset();
    return true;
  }
  std::vector<std::string> files(outstanding_.begin(), outstanding_.end());
  for (const std::string& file : files) {
    if (!Retire(FromFileName(file), error)) return false;
  }
  return true;
}

bool Claims::PutBack(const PendingEntry& entry) {
  std::string file = FileName(entry);
  if (!MoveBack(perch_fd_, dir_.get(), file)) return false;
  outstanding_.erase(file);
  return true;
}

int Claims::Postpone(const std::string& name) {
  Later& later = later_[name];
  auto pause = kFirstLater * (1 << std::min(later.failures, 10));
  later.due = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                     pause, kLastLater);
  return ++later.failures;
}

int Claims::PutBackForLater(const PendingEntry& entry) {
  int failures = Postpone(entry.name);
  PutBack(entry);
  return failures;
}

std::string Claims::Quarantine(const PendingEntry& entry, const std::string& why) {
  std::string file = FileName(entry);
  bool moved = false;
  std::string warning = MoveToCorrupt(perch_fd_, dir_.get(), file, entry, why, &moved);
  if (moved) {
    outstanding_.erase(file);
  } else {
    // Back where it was, and passed over from now on: claiming it again would
    // wake this poll with its own move, for ever.
    set_aside_.insert(entry.name);
    PutBack(entry);
  }
  return warning;
}

}  // namespace avik
