#pragma once
// A poll's claim on the messages it is printing.
//
// Before printing, a poll moves a batch out of inbox/ and held/ into a directory
// of its own, claimed/<pid>.<random>/, each name prefixed with "i" or "h" to tell
// where it came from. A claimed message is taken by no other poll, so printing
// holds no lock and blocks no other command. Once its reader has it, a message is
// retired into done/; one that was not read goes back where it came from. The
// poll holds an exclusive flock on its directory for its whole life: a directory
// whose lock can be taken belongs to a poll that died, and the next claim puts its
// messages back first. So a message leaves the pending set only when a reader has
// had it, and comes twice only when a poll or its reader dies in between.
// The perch's own flock guards only the return of dead claims and the making of a
// claim folder, never a batch's moves, and nobody waits for it: a holder that is
// frozen (SIGSTOP, a cgroup freezer) cannot hold anyone else for good.
// Error policy: Claim, Retire and PutBack report through their results, with one
// line in *error naming the message and the cause; nothing here throws.

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message_store.h"
#include "unique_fd.h"

namespace avik {

inline constexpr const char* kClaimedDir = "claimed";

// Under the perch's flock, returns the claims of polls that died while printing
// to the pending set, so that whoever counts or shows pending messages counts
// them too. False, with nothing returned, when another process holds that lock
// (perhaps one that is frozen): the caller goes on without waiting and says so.
bool TryReturnDeadClaims(int perch_fd);
// The line that says so, for `command` (without "avik ") on the perch at `path`.
std::string BusyNote(const std::string& command, const std::string& path);

class Claims {
 public:
  explicit Claims(int perch_fd) : perch_fd_(perch_fd) {}
  // Puts back whatever is still claimed and removes the directory.
  ~Claims();
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Under the perch's flock: returns dead polls' claims to the pending set; then,
  // without it, when inbox/ holds a message, claims every pending message, oldest
  // first. When another process holds the flock, sets *busy and claims nothing:
  // try again after a while. On a failure it stops claiming, says why in *error
  // and returns what it claimed. A pending file whose name cannot be claimed is
  // set aside as Quarantine does, with its line in *warnings. One that cannot be
  // taken for a reason that may pass is passed over for a while, as
  // PutBackForLater does, and ends the claim: put_off() says so.
  std::vector<PendingEntry> Claim(std::string* error, std::vector<std::string>* warnings,
                                  bool* busy);

  int dir_fd() const { return dir_.get(); }
  // The claimed file's name in dir_fd().
  static std::string FileName(const PendingEntry& entry);

  // Moves a printed message into done/ (or deletes it when that fails).
  bool Retire(const PendingEntry& entry, std::string* error);
  // Retires everything still claimed at once, by moving the whole claim folder
  // into done/ (the next Claim makes a new one); one rename for a batch of any
  // size. Falls back on Retire for each when the folder cannot be moved.
  bool RetireAll(std::string* error);
  // Returns a claimed message to inbox/ or held/; false when it stays claimed.
  bool PutBack(const PendingEntry& entry);
  // Returns a message that could not be read for a reason that may pass (out of
  // descriptors or memory, a failing disk). Claim passes it over for a while,
  // twice as long after each failure, so it neither wakes this poll at once nor
  // loops. Returns how many times in a row it failed.
  int PutBackForLater(const PendingEntry& entry);
  // A message the last Claim could not take and passed over: how many times in a
  // row it failed (0: none) and the line that says why.
  struct PutOff {
    int failures = 0;
    std::string why;
  };
  const PutOff& put_off() const { return put_off_; }
  // How many claimed messages are neither retired nor put back.
  size_t outstanding() const { return outstanding_.size(); }
  // Whether messages wait out such a pause: nothing wakes the poll when it ends.
  bool retries_due() const { return !later_.empty(); }
  // Moves a claimed file that is no message to corrupt/, once; returns the
  // warning, which says `why`. One that cannot be moved goes back, and Claim
  // passes it over for the life of this object.
  std::string Quarantine(const PendingEntry& entry, const std::string& why);
  // Whether, at the last Claim, another poll alive held a claim: should it die,
  // its messages come back only when someone looks.
  bool others_claiming() const { return others_claiming_; }

 private:
  bool Open(std::string* error);
  // Passes the pending `name` over for a while, twice as long after each failure;
  // returns how many times in a row it failed.
  int Postpone(const std::string& name);

  int perch_fd_;
  std::string name_;  // under claimed/
  UniqueFd dir_;
  UniqueFd done_;
  int batches_ = 0;
  bool others_claiming_ = false;
  std::unordered_set<std::string> outstanding_;  // file names neither retired nor put back
  std::unordered_set<std::string> set_aside_;    // pending names that are no message
  struct Later {
    std::chrono::steady_clock::time_point due;
    int failures = 0;
  };
  std::unordered_map<std::string, Later> later_;  // pending names that failed to read
  PutOff put_off_;
};

}  // namespace avik
