#pragma once
// The perch root, <root>/avikery, and the perches in it.
//
// A perch is registered while its `ready` marker exists, and active while the
// process named by its record is alive (liveness.h) or one of its polls waits. Every id passed in
// here must have passed IsValidId (paths.h); the registry builds paths from it unchecked. Error
// policy: read-only queries report through their results, except that a state file that is
// there but cannot be looked at (out of descriptors or memory, no permission) throws
// avik::Error rather than passing for a missing one; Register and OpenOrCreate throw.

#include <optional>
#include <string>
#include <vector>

#include "environment.h"
#include "perch_record.h"
#include "unique_fd.h"

namespace avik {

struct StoredRecord {
  std::string text;                   // the file's bytes, as stored
  std::optional<PerchRecord> record;  // nullopt when missing or unreadable
  std::string error;                  // why record is nullopt
};

class Registry {
 public:
  // A root that does not exist yet gives an empty registry. A root, or a perch
  // (OpenPerch), that another user owns or others can write to, a root that is a
  // symbolic link, and a root reached through a directory someone else controls
  // (trusted_dirs.h) are refused with an Error saying how to fix it.
  static Registry Open(const Environment& env);
  // Creates the root (and its parents) when missing.
  static Registry OpenOrCreate(const Environment& env);

  bool exists() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  std::string PerchPath(const std::string& id) const { return path_ + "/" + id; }

  // Directories under the root whose names are valid ids, and symlinks in their
  // place (which every open below refuses), sorted.
  std::vector<std::string> Ids() const;
  // Throws when `ready` cannot be looked at for another reason than its absence.
  bool IsRegistered(const std::string& id) const;
  // Whether a symlink stands where the perch directory should be.
  bool IsSymlink(const std::string& id) const;
  // Invalid when the perch directory does not exist or is a symlink; an Error
  // when it is there but cannot be opened.
  UniqueFd OpenPerch(const std::string& id) const;
  // Refuses (throws) a perch that OpenPerch would refuse, without opening it, so
  // that what others could have written there is not read by path either. Does
  // nothing for one that is missing or a symlink (IsSymlink names that).
  void RequireTrustedPerch(const std::string& id) const;
  StoredRecord ReadRecord(const std::string& id) const;
  // Registered perches whose record's session_id is `session_id`, sorted.
  std::vector<std::string> RegisteredInSession(const std::string& session_id) const;

  // Creates the perch directory and inbox/ when missing, writes the record, then
  // the ready marker, which holds a new random token, so a poll can tell its own
  // registration from a later one. Pending messages of an earlier registration
  // are kept. A new perch is flushed to disk; when its making fails, nothing of it
  // is left. Returns the token.
  std::string Register(const PerchRecord& record) const;
  // Removes the ready marker; false when there was none. Throws when the perch
  // cannot be opened, is refused (OpenPerch), or is a symlink.
  bool Unregister(const std::string& id) const;

  // The token in the perch's ready marker; nullopt when it is not registered, and
  // also when it is there but cannot be read, which sets *err to the errno (0
  // otherwise): a failing read says nothing about the registration.
  static std::optional<std::string> ReadyToken(int perch_fd, int* err);
  // The perch's `polling` file, on which a poll holds a shared flock while it
  // lives; throws when it is no regular file or cannot be opened. `where` is the
  // perch path.
  static UniqueFd OpenPollLock(int perch_fd, const std::string& where);
  // Takes that shared lock without waiting: `list` holds an exclusive one for a
  // moment to test it, and a `list` frozen in that moment must not hold a poll.
  // False while it cannot be had yet; true once held, or when the file system
  // has no flock (the poll works all the same, only `list` cannot see it).
  static bool TryPollLock(int fd);
  // Whether a poll holds that lock now; throws when `polling` is there but
  // cannot be opened.
  bool HasWaitingPoll(const std::string& id) const;

 private:
  Registry(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  static Registry OpenRoot(const Environment& env, bool create);
  // Removes what a failed Register made of a new perch.
  void RemoveUnfinished(const std::string& id) const;

  std::string path_;
  UniqueFd fd_;
};

// A fresh record for `id`: pid of the calling session (our parent), started now,
// session from $AVIK_SESSION_ID (refused with exit 2 when it is not a valid
// session id), state "listener".
PerchRecord NewRecord(const std::string& id, const Environment& env);

}  // namespace avik
