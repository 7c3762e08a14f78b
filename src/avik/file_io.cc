#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "avik_error.h"

namespace avik {

bool IsPassingError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EIO ||
         err == EAGAIN || err == EINTR;
}

size_t WriteSome(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool TryReadAll(int fd, size_t limit, std::string& out, bool* over_limit) {
  if (over_limit) *over_limit = false;
  size_t start = out.size();
  // A stack buffer rather than growing `out` first: resizing would zero-fill it on
  // every call, which a drain of thousands of small files pays for.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    size_t room = limit - (out.size() - start);
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      if (over_limit) *over_limit = true;
      return true;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool TryReadFileAt(int dirfd, const char* name, size_t limit, std::string& out) {
  // Non-blocking, so a FIFO put in a file's place cannot hang the reader.
  UniqueFd fd = OpenBeneath(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  if (static_cast<uintmax_t>(st.st_size) > limit) {
    errno = EFBIG;
    return false;
  }
  out.clear();
  // Room for the whole file at once: growing by doubling would hold a 16 MiB
  // message twice while it is copied, and leave half as much again unused.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    // Once the size fstat gave has come, the file is whole: this saves the read
    // that would return 0, a syscall per file, which is much of what list and
    // drain cost. A short read before that (network and FUSE file systems give
    // them) is not the end; files that report no size (/proc) are read to the end.
    if (st.st_size > 0 && out.size() >= static_cast<size_t>(st.st_size)) return true;
  }
}

std::string WhyNoFileToRead(int dirfd, const char* name, size_t limit) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<uintmax_t>(st.st_size) > limit) return "larger than any message";
  return "";
}

namespace {

// One O_NOFOLLOW step per component, for kernels without openat2.
UniqueFd OpenByComponents(int dirfd, std::string_view path, int flags, mode_t mode) {
  UniqueFd current;
  int at = dirfd;
  for (;;) {
    size_t slash = path.find('/');
    std::string part(path.substr(0, slash));
    if (part.empty() || part == "..") {
      errno = EXDEV;
      return UniqueFd();
    }
    if (slash == std::string_view::npos) {
      return UniqueFd(::openat(at, part.c_str(), flags | O_NOFOLLOW, mode));
    }
    current.Reset(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current.valid()) return current;
    at = current.get();
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

UniqueFd OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode) {
  std::string text(path);
  if (dirfd == AT_FDCWD) return UniqueFd(::openat(dirfd, text.c_str(), flags | O_NOFOLLOW, mode));
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // openat2 gives EAGAIN when a rename raced the lookup, and also for a file held
  // by a lease (O_NONBLOCK), which can last: a few tries, not an endless spin.
  long fd;
  int tries = 0;
  do {
    fd = ::syscall(SYS_openat2, dirfd, text.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 8)));
  if (fd < 0 && errno == ENOSYS) return OpenByComponents(dirfd, path, flags | O_CLOEXEC, mode);
  return UniqueFd(static_cast<int>(fd));
}

UniqueFd TryOpenDirAt(int dirfd, const char* name) {
  return OpenBeneath(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

UniqueFd OpenOrMakeDirAt(int dirfd, const char* name, const std::string& what, bool* made) {
  if (made) *made = false;
  UniqueFd fd = TryOpenDirAt(dirfd, name);
  if (!fd.valid() && errno == ENOENT) {
    if (::mkdirat(dirfd, name, 0700) == 0) {
      if (made) *made = true;
    } else if (errno != EEXIST) {
      throw SystemError("cannot create " + what, errno);
    }
    fd = TryOpenDirAt(dirfd, name);
  }
  if (!fd.valid()) throw SystemError("cannot open " + what, errno);
  return fd;
}

bool ExistsAt(int dirfd, const char* name) {
  return OpenBeneath(dirfd, name, O_PATH | O_CLOEXEC).valid();
}

std::vector<std::string> ListNamesAt(int dirfd, const char* name) {
  UniqueFd fd = TryOpenDirAt(dirfd, name);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw SystemError(std::string("cannot read ") + name + "/", errno);
  }
  return ListNames(fd.get(), std::string(name) + "/");
}

std::vector<std::string> ListNames(int dir_fd, const std::string& what) {
  std::vector<std::string> names;
  // A duplicate shares the read offset, so start from the top.
  UniqueFd fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid() || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    throw SystemError("cannot read " + what, errno);
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) throw SystemError("cannot read " + what, errno);
  fd.Release();  // owned by dir now
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

void EnsureDirAt(int dirfd, const char* name, mode_t mode, const std::string& what) {
  if (::mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) {
    throw SystemError("cannot create " + what, errno);
  }
}

void MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), mode) == 0) return;
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw Error(kExitRefused, "avik: cannot create " + path + ": exists and is not a directory");
  }
  if (errno != ENOENT) throw SystemError("cannot create " + path, errno);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw SystemError("cannot create " + path, errno);
  }
}

void WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view bytes,
                       const std::string& what) {
  std::string temp = "." + name + ".tmp." + std::to_string(::getpid()) + "." + RandomHex(4);
  UniqueFd fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) throw SystemError("cannot write " + what, errno);
  if (!WriteAll(fd.get(), bytes)) {
    int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    throw SystemError("cannot write " + what, err);
  }
  fd.Reset();
  // Swapping the names, then removing the old text, is as atomic for a reader as
  // renaming over it. A replacing rename costs more: ext4 flushes the new file's
  // data before such a rename (auto_da_alloc), ~0.5 ms that setup paid on every
  // re-registration, for a durability these rebuildable records do not claim.
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return;
  }
  // Nothing to swap with yet, or a file system without exchange.
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    throw SystemError("cannot replace " + what, err);
  }
}

void SyncFd(int fd, const std::string& what) {
  if (::fsync(fd) != 0) throw SystemError("cannot flush " + what + " to disk", errno);
}

std::string RandomHex(size_t bytes) {
  unsigned char raw[32];
  if (bytes > sizeof raw) bytes = sizeof raw;
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw + got, bytes - got, GRND_NONBLOCK);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Without entropy (very early boot), fall back on the clock and address noise;
  // uniqueness of names never rests on this alone.
  if (got < bytes) {
    unsigned long long seed = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                              reinterpret_cast<unsigned long long>(&seed);
    for (size_t i = got; i < bytes; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      raw[i] = static_cast<unsigned char>(seed >> 56);
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(bytes * 2, '0');
  for (size_t i = 0; i < bytes; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 15];
  }
  return out;
}

}  // namespace avik
