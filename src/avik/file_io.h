#pragma once
// POSIX file helpers. Everything below the perch root is addressed relative to a
// directory descriptor, so a name is always one plain component that cannot climb
// out of the directory it is looked up in.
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

// Opens a directory below dirfd for reading; an invalid fd on failure.
UniqueFd TryOpenDirAt(int dirfd, const char* name);

// Whether dirfd/name exists (without following a final symlink).
bool ExistsAt(int dirfd, const char* name);

// Names in dirfd/name that do not start with '.', unordered; empty when the
// directory does not exist.
std::vector<std::string> ListNamesAt(int dirfd, const char* name);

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
