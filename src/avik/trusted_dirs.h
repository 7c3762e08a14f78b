#pragma once
// Which directories avik may act in: those nobody but the user (and root) can
// have chosen.
//
// Another user who controls a directory on the way to the perch root can point
// the root, or the folder that holds it, at any folder of the user's, and
// `stop --all` or `setup` then deletes or creates files there. So every directory
// from / down to $QVT_HOME is checked as ssh's StrictModes checks a path: owned by
// the user or root, and writable by nobody else (group or others) unless sticky;
// a group that is the user's private one (gid equal to the uid) counts as the
// user's, as Debian's adduser makes them. The perch root and each perch must be
// the user's own without the sticky exception. A symbolic link on the way is
// followed only when the directory that holds it passed the check, since then
// only the user or root can have set it; the perch root itself is never reached
// through one.
//
// Error policy: throws avik::Error (exit 1) with one line that names the
// directory, why it is refused and how to fix it.

#include <sys/stat.h>

#include <string>

#include "unique_fd.h"

namespace avik {

// Refuses (throws) unless the directory open at fd belongs to the user (or
// root) and nobody else can write to it. `path` names it in the message.
void RequireTrusted(int fd, const std::string& path);
// The same for a directory already looked at (fstatat, without following a link).
void RequireTrusted(const struct stat& st, const std::string& path);

// Opens the directory `path` (made absolute against the working directory),
// checking every directory from / down to it as above. Missing directories are
// made (mode 0700) when `create`; otherwise an invalid fd with errno ENOENT.
// `use` names what the path is for in messages, e.g. the perch root.
UniqueFd OpenTrustedPath(const std::string& path, bool create, const std::string& use);

// Opens dirfd/name, a directory that must not be a symbolic link, making it
// (0700) when missing and `create`, then requires it trusted. Invalid with errno
// ENOENT when it is missing and not to be made. `path` names it.
UniqueFd OpenTrustedChild(int dirfd, const char* name, bool create, const std::string& path);

}  // namespace avik
