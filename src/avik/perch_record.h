#pragma once
// The perch record, info.json: one line of compact JSON with the keys avik_id, pid,
// mode, started, session_id, state, in that order, e.g.
//   {"avik_id":"x","pid":42,"mode":"listen","started":"2026-01-01T00:00:00Z",
//    "session_id":"s","state":"listener"}
// (shown wrapped; the file has no line break), then pid_start and pid_ns when
// they are known.
// Parsing tolerates extra keys and missing ones (they keep the defaults below).
// Error policy: ParseRecord reports through its result; nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace avik {

inline constexpr std::string_view kStateListener = "listener";
inline constexpr std::string_view kStateWorking = "working";

struct PerchRecord {
  std::string avik_id;
  int64_t pid = 0;  // the process whose life the perch follows
  std::string mode = "listen";
  std::string started;  // ISO 8601 UTC
  std::string session_id;
  std::string state = std::string(kStateListener);
  // When pid started, in clock ticks after boot (/proc/<pid>/stat), so a pid the
  // kernel gave to another process later is not taken for it; 0: unknown (records
  // written by hosts), and the pid alone decides.
  int64_t pid_start = 0;
  // The pid namespace pid belongs to (the inode of /proc/self/ns/pid); 0:
  // unknown, taken to be the reader's. Outside that namespace the pid names
  // nothing: the perch is then active only while a poll of it waits, as when
  // pid is 0 (avik's parent was outside its namespace, avik being its first
  // process).
  int64_t pid_ns = 0;
};

std::string SerializeRecord(const PerchRecord& record);

// nullopt when the text is not a JSON object or a known key has the wrong type;
// *error then says why.
std::optional<PerchRecord> ParseRecord(std::string_view text, std::string* error);

// Whether the process is alive: kill(pid, 0) succeeds or fails with EPERM.
bool IsProcessAlive(int64_t pid);
// When the process started, in clock ticks after boot; 0 when unknown.
int64_t ProcessStartTicks(int64_t pid);
// The calling process's pid namespace as pid_ns gives it; 0 when unknown.
int64_t OwnPidNamespace();
// Whether the record's pid was taken in the caller's pid namespace (or may be).
bool IsPidFromHere(const PerchRecord& record);
// Whether the record's process is alive and, when the record knows its start
// time, is still the process that started then. False for a record made in
// another pid namespace, whose pid means nothing here.
bool IsRecordProcessAlive(const PerchRecord& record);

}  // namespace avik
