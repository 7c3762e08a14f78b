#pragma once
// POSIX file helpers. Everything below the perch root is addressed relative to a
// directory descriptor and opened through OpenBeneath, which follows no symbolic
// link and cannot leave that directory, so a tree someone else prepared cannot
// send a read, write or deletion elsewhere. Operations that act on a name rather
// than open it (rename, unlink, mkdir) are given one plain component relative to a
// directory opened that way.
//
// Error policy: Try* functions and the predicates report failure through their
// result and leave errno set; the others throw avik::Error (exit code 1) whose
// text names `what`, the caller's description of the file.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace avik {

// Whether a failure may pass if tried again (out of descriptors, memory or
// buffers, a failing disk), rather than say something lasting about the file.
bool IsPassingError(int err);

// Writes every byte, retrying after EINTR and short writes. Returns the number of
// bytes written; less than bytes.size() means a failure, with errno set.
size_t WriteSome(int fd, std::string_view bytes);
inline bool WriteAll(int fd, std::string_view bytes) {
  return WriteSome(fd, bytes) == bytes.size();
}

// Appends up to `limit` bytes read from fd to `out`, to the end of the stream.
// Sets *over_limit when the stream held more. False on a read error.
bool TryReadAll(int fd, size_t limit, std::string& out, bool* over_limit);

// Replaces `out` with the content of the regular file dirfd/name (at most `limit`
// bytes; more is a failure with errno EFBIG). A symlink fails with ELOOP, a
// directory with EISDIR, anything else that is not a regular file with EINVAL,
// without blocking on a FIFO.
bool TryReadFileAt(int dirfd, const char* name, size_t limit, std::string& out);
// After TryReadFileAt failed: why dirfd/name can never be read as such a file (a
// symbolic link, a directory, another kind of file, more than `limit` bytes),
// looked at afresh; empty when it may be one, or cannot be looked at.
std::string WhyNoFileToRead(int dirfd, const char* name, size_t limit);

// Opens dirfd/path (one or more components) following no symbolic link on the
// way or at the end, and never leaving dirfd: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW step per component on kernels without
// it. A symlink fails with ELOOP. With AT_FDCWD, path is the caller's own choice
// and only its last component must not be a symlink. Invalid fd on failure.
UniqueFd OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode = 0);

// Opens a directory below dirfd for reading; an invalid fd on failure.
UniqueFd TryOpenDirAt(int dirfd, const char* name);
// Opens dirfd/name as a directory, creating it (mode 0700) when missing; throws
// naming `what` when it cannot, a symlink or another file in its place included;
// *made tells whether it was created.
UniqueFd OpenOrMakeDirAt(int dirfd, const char* name, const std::string& what,
                         bool* made = nullptr);

// Whether dirfd/name exists as something other than a symlink, reached without
// following one.
bool ExistsAt(int dirfd, const char* name);

// Names in dirfd/name that do not start with '.', unordered; empty when the
// directory does not exist. One that is there but cannot be read throws: an
// empty list would pass for no messages.
std::vector<std::string> ListNamesAt(int dirfd, const char* name);
// The same for a directory already open, which `what` names in errors.
std::vector<std::string> ListNames(int dir_fd, const std::string& what);

// Creates dirfd/name unless it exists.
void EnsureDirAt(int dirfd, const char* name, mode_t mode, const std::string& what);

// Creates the directory and every missing parent.
void MakeDirs(const std::string& path, mode_t mode);

// Replaces dirfd/name with `bytes` through a temp file in the same directory that
// trades names with it, so a reader sees the old text or the new one, never a mix.
// Not fsync'd: callers of this hold records that can be rebuilt, not messages.
void WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view bytes,
                       const std::string& what);

// Flushes a file or directory to stable storage.
void SyncFd(int fd, const std::string& what);

// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);

}  // namespace avik
