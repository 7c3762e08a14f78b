#include "perch_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "avik_error.h"
#include "avik_paths.h"
#include "file_io.h"
#include "message_store.h"
#include "trusted_dirs.h"
#include "wall_clock.h"

namespace avik {
namespace {

constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxTokenBytes = 256;
constexpr const char* kPollLock = "polling";

// Directories, and symlinks in a perch's place, which are listed so that a
// listing can say they are refused rather than pass over them in silence.
bool IsPerchEntry(int dirfd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR || entry->d_type == DT_LNK) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

}  // namespace

Registry Registry::Open(const Environment& env) {
  return OpenRoot(env, /*create=*/false);
}

Registry Registry::OpenOrCreate(const Environment& env) {
  return OpenRoot(env, /*create=*/true);
}

Registry Registry::OpenRoot(const Environment& env, bool create) {
  std::string path = PerchRootPath(env);
  // Only a root not made yet reads as "no perches"; a file where the tree
  // should be is the user's mistake to hear about.
  UniqueFd home = OpenTrustedPath(QvtRoot(env), create, path);
  if (!home.valid()) return Registry(std::move(path), UniqueFd());
  UniqueFd fd = OpenTrustedChild(home.get(), "avikery", create, path);
  return Registry(std::move(path), std::move(fd));
}

std::vector<std::string> Registry::Ids() const {
  std::vector<std::string> ids;
  if (!exists()) return ids;
  UniqueFd dup(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = dup.valid() ? ::fdopendir(dup.get()) : nullptr;
  if (dir == nullptr) throw SystemError("cannot read " + path_, errno);
  dup.Release();
  while (struct dirent* entry = ::readdir(dir)) {
    if (IsValidId(entry->d_name) && IsPerchEntry(fd(), entry)) ids.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool Registry::IsRegistered(const std::string& id) const {
  if (!exists()) return false;
  if (ExistsAt(fd(), (id + "/ready").c_str())) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  throw SystemError("cannot look for " + PerchPath(id) + "/ready", errno);
}

bool Registry::IsSymlink(const std::string& id) const {
  struct stat st;
  return exists() && ::fstatat(fd(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

UniqueFd Registry::OpenPerch(const std::string& id) const {
  if (!exists()) return UniqueFd();
  UniqueFd perch = TryOpenDirAt(fd(), id.c_str());
  if (perch.valid()) {
    RequireTrusted(perch.get(), PerchPath(id));
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    // A perch that is there but cannot be opened is not a missing one.
    throw SystemError("cannot open " + PerchPath(id), errno);
  }
  return perch;
}

void Registry::RequireTrustedPerch(const std::string& id) const {
  struct stat st;
  if (!exists()) return;
  if (::fstatat(fd(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw SystemError("cannot check " + PerchPath(id), errno);
  }
  if (S_ISDIR(st.st_mode)) RequireTrusted(st, PerchPath(id));
}

StoredRecord Registry::ReadRecord(const std::string& id) const {
  StoredRecord stored;
  if (!exists() ||
      !TryReadFileAt(fd(), (id + "/info.json").c_str(), kMaxRecordBytes, stored.text)) {
    stored.error = errno == ENOENT ? "info.json is missing"
                                   : std::string("cannot read info.json: ") + std::strerror(errno);
    return stored;
  }
  std::string why;
  stored.record = ParseRecord(stored.text, &why);
  if (!stored.record) stored.error = "info.json is corrupt (" + why + ")";
  return stored;
}

std::vector<std::string> Registry::RegisteredInSession(const std::string& session_id) const {
  std::vector<std::string> found;
  for (const std::string& id : Ids()) {
    if (!IsRegistered(id)) continue;
    StoredRecord stored = ReadRecord(id);
    if (stored.record && stored.record->session_id == session_id) found.push_back(id);
  }
  return found;
}

std::string Registry::Register(const PerchRecord& record) const {
  const std::string& id = record.avik_id;
  std::string where = PerchPath(id);
  bool created = ::mkdirat(fd(), id.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) throw SystemError("cannot create " + where, errno);
  try {
    UniqueFd perch = OpenPerch(id);
    if (!perch.valid()) throw SystemError("cannot open " + where, errno);
    bool inbox_created = ::mkdirat(perch.get(), "inbox", 0700) == 0;
    if (!inbox_created && errno != EEXIST)
      throw SystemError("cannot create " + where + "/inbox", errno);
    // Made now, senders/ rides on the flush below instead of costing a first
    // send one of its own.
    if (inbox_created) ::mkdirat(perch.get(), kSendersDir, 0700);
    WriteFileAtomicAt(perch.get(), "info.json", SerializeRecord(record), where + "/info.json");
    std::string token = RandomHex(8);
    WriteFileAtomicAt(perch.get(), "ready", token, where + "/ready");
    // A sender is told SENT only once its message is on disk; that needs the
    // directories it went into to be there after a crash too.
    if (inbox_created) SyncFd(perch.get(), where);
    if (created) SyncFd(fd(), path_);
    return token;
  } catch (const Error&) {
    // A perch this call began is taken away again rather than left half made.
    if (created) RemoveUnfinished(id);
    throw;
  }
}

void Registry::RemoveUnfinished(const std::string& id) const {
  UniqueFd perch = OpenPerch(id);
  if (perch.valid()) {
    for (const char* name : {"ready", "info.json"}) ::unlinkat(perch.get(), name, 0);
    ::unlinkat(perch.get(), "inbox", AT_REMOVEDIR);
    ::unlinkat(perch.get(), kSendersDir, AT_REMOVEDIR);
  }
  ::unlinkat(fd(), id.c_str(), AT_REMOVEDIR);
}

bool Registry::Unregister(const std::string& id) const {
  if (!exists()) return false;
  UniqueFd perch = OpenPerch(id);
  if (!perch.valid()) {
    int err = errno;
    // Named as what it is: a stop that cannot reach a perch is no stop.
    if (IsSymlink(id)) {
      throw Error(kExitRefused, "avik: refusing to use " + PerchPath(id) +
                                    ": it is a symbolic link, which avik follows nowhere below its root");
    }
    if (err == ENOENT || err == ENOTDIR) return false;
    throw SystemError("cannot open " + PerchPath(id), err);
  }
  if (::unlinkat(perch.get(), "ready", 0) == 0) return true;
  if (errno != ENOENT) throw SystemError("cannot remove " + PerchPath(id) + "/ready", errno);
  return false;
}

std::optional<std::string> Registry::ReadyToken(int perch_fd, int* err) {
  *err = 0;
  std::string token;
  if (TryReadFileAt(perch_fd, "ready", kMaxTokenBytes, token)) return token;
  if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) *err = errno;
  return std::nullopt;
}

UniqueFd Registry::OpenPollLock(int perch_fd, const std::string& where) {
  // Non-blocking and then checked, as every file avik reads: opening a FIFO put
  // here would otherwise wait for a writer before the poll could watch for stop.
  const int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string path = where + "/" + kPollLock;
  UniqueFd fd(::openat(perch_fd, kPollLock, flags, 0600));
  if (!fd.valid()) throw SystemError("cannot open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw SystemError("cannot check " + path, errno);
  if (!S_ISREG(st.st_mode)) throw Error(kExitRefused, "avik: " + path + " is not a regular file");
  return fd;
}

bool Registry::TryPollLock(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 || errno != EWOULDBLOCK;
}

bool Registry::HasWaitingPoll(const std::string& id) const {
  if (!exists()) return false;
  UniqueFd fd = OpenBeneath(fd_.get(), id + "/" + kPollLock, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) {
    // No file, or a link no poll would take: nobody waits. Any other failure
    // tells nothing either way, and an idle perch is no answer to it.
    if (errno == ENOENT || errno == ELOOP) return false;
    throw SystemError("cannot open " + PerchPath(id) + "/" + kPollLock, errno);
  }
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

PerchRecord NewRecord(const std::string& id, const Environment& env) {
  PerchRecord record;
  record.avik_id = id;
  // 0 when the caller is outside avik's pid namespace: unknown, and the poll
  // lock alone tells whether the perch is in use.
  record.pid = ::getppid();
  record.pid_start = ProcessStartTicks(record.pid);
  record.pid_ns = OwnPidNamespace();
  record.started = NowUtc();
  record.session_id = env.session_id.value_or("");
  RequireValidSessionId(record.session_id, "AVIK_SESSION_ID");
  return record;
}

}  // namespace avik
