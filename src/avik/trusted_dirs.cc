/*
 * Opens directories for avik one path component at a time and tests owner and mode on the open
 * descriptor, not on a name that could be swapped in between. OpenTrustedPath walks down from /
 * and applies the looser rule for directories on the way, which lets sticky ones pass.
 * OpenTrustedChild opens a single name below an open directory and applies the stricter
 * RequireTrusted. A directory that breaks a rule ends in Refuse, while a failing system call is
 * thrown as SystemError.
 */
#include "trusted_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "avik_error.h"

namespace avik {
namespace {

// As the kernel's own limit on symbolic links in one lookup.
constexpr int kMaxLinks = 40;

// The mask drops the file type bits, so a sticky world-writable directory shows as 1777 and a
// plain one as 0755.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Group write is excused only when the directory's group equals both the effective gid and the
// effective uid. For uid and gid 1000, mode 0770 with group 1000 passes, but with group 50 it
// counts as writable by others.
bool OthersCanWrite(const struct stat& st) {
  bool private_group = st.st_gid == ::getegid() && st.st_gid == ::geteuid();
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !private_group);
}

// What to do about a directory that another user owns. Root is never told to
// take a user's tree over: that would lock its owner out.
std::string OtherOwnerAdvice(uid_t owner, const std::string& fix) {
  if (::geteuid() == 0) return "run avik as that user (uid " + std::to_string(owner) + ") instead";
  return fix;
}

[[noreturn]] void Refuse(const std::string& use, const std::string& why) {
  throw Error(kExitRefused, "avik: refusing to use " + use + ": " + why);
}

// A directory on the way to the perch root: `where` is its path, `use` the root's.
void RequireTrustedOnPath(int fd, const std::string& where, const std::string& use) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw SystemError("cannot check " + where, errno);
  // A file where a folder should be is a mistake to hear about, not a refusal.
  if (!S_ISDIR(st.st_mode)) throw SystemError("cannot open " + use, ENOTDIR);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    Refuse(use, where + " on its path belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); " +
                    OtherOwnerAdvice(st.st_uid, "set QVT_HOME to a folder that only you and "
                                                "root control"));
  }
  // Sticky stops others from renaming or removing entries they don't own, so a root-owned 1777
  // directory passes here and 0777 does not.
  if (OthersCanWrite(st) && !(st.st_mode & S_ISVTX)) {
    Refuse(use, where + " on its path can be written by others (mode " + ModeText(st.st_mode) +
                    ", not sticky); fix with `chmod go-w " + where +
                    "` or set QVT_HOME to a folder that only you and root control");
  }
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Takes the first component off `rest`.
std::string TakeComponent(std::string& rest) {
  // Repeated or leading slashes give empty parts: "/a//b" yields "", "a", "", "b", and the caller
  // skips the empty ones.
  size_t slash = rest.find('/');
  std::string part = rest.substr(0, slash);
  rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
  return part;
}

UniqueFd OpenFileSystemRoot() {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw SystemError("cannot open /", errno);
  return fd;
}

}  // namespace

void RequireTrusted(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw SystemError("cannot check " + path, errno);
  RequireTrusted(st, path);
}

// Sticky is no excuse here: mode 1777 is refused, since others could still add entries of their
// own.
void RequireTrusted(const struct stat& st, const std::string& path) {
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    Refuse(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + "); " +
                     OtherOwnerAdvice(st.st_uid, "fix with `chown " + std::to_string(me) + " " +
                                                     path + "` or remove it"));
  }
  if (OthersCanWrite(st)) {
    Refuse(path, "others can write to it (mode " + ModeText(st.st_mode) + "); fix with `chmod 700 " +
                     path + "`");
  }
}

UniqueFd OpenTrustedPath(const std::string& path, bool create, const std::string& use) {
  std::string rest = path;
  // A relative path gets the working directory put in front, so the folders above that directory
  // are checked too.
  if (rest.empty() || rest[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) throw SystemError("cannot resolve " + path, errno);
    rest = std::string(cwd) + "/" + rest;
  }
  UniqueFd current = OpenFileSystemRoot();
  std::string where = "/";
  RequireTrustedOnPath(current.get(), where, use);
  int links = 0;
  while (!rest.empty()) {
    std::string part = TakeComponent(rest);
    if (part.empty() || part == ".") continue;
    const std::string next_where = Join(where, part);
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the fstat below can
    // recognise it.
    UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && create) {
      // Made in a directory that passed the check, so nobody else can swap it.
      if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        throw SystemError("cannot create " + next_where, errno);
      }
      next.Reset(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) {
      if (errno == ENOENT) return UniqueFd();
      throw SystemError("cannot open " + next_where, errno);
    }
    struct stat st;
    if (::fstat(next.get(), &st) != 0) throw SystemError("cannot check " + next_where, errno);
    if (S_ISLNK(st.st_mode)) {
      // Set by whoever controls `current`, which passed the check.
      char target[4096];
      ssize_t n = ::readlinkat(current.get(), part.c_str(), target, sizeof target - 1);
      if (n < 0) throw SystemError("cannot read the link " + next_where, errno);
      if (++links > kMaxLinks) throw SystemError("cannot resolve " + path, ELOOP);
      std::string text(target, static_cast<size_t>(n));
      // The target replaces the link in what is left to walk: with "qvt" remaining, a link to
      // "/real" gives "/real/qvt". A relative target continues from `current`, the folder holding
      // the link.
      rest = rest.empty() ? text : text + "/" + rest;
      if (text.starts_with('/')) {
        current = OpenFileSystemRoot();
        where = "/";
      }
      continue;
    }
    // The check comes before the step down, so `current` is at all times a directory that passed.
    RequireTrustedOnPath(next.get(), next_where, use);
    current = std::move(next);
    where = next_where;
  }
  return current;
}

UniqueFd OpenTrustedChild(int dirfd, const char* name, bool create, const std::string& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dirfd, name, flags));
  if (!fd.valid() && errno == ENOENT && create) {
    if (::mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) {
      throw SystemError("cannot create " + path, errno);
    }
    fd.Reset(::openat(dirfd, name, flags));
  }
  if (!fd.valid()) {
    // Saved because the fstatat below, which finds out whether a link caused the failure, can
    // overwrite errno.
    int err = errno;
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      Refuse(path, "it is a symbolic link, which avik does not follow there; make it a folder of "
                   "your own");
    }
    if (err == ENOENT) {
      errno = ENOENT;
      return fd;
    }
    throw SystemError("cannot open " + path, err);
  }
  RequireTrusted(fd.get(), path);
  return fd;
}

}  // namespace avik
