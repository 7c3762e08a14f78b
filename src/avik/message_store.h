#pragma once
// The message store of one perch, maildir-style.
//
// Directories inside the perch:
//   tmp/      messages being written; a crashed writer leaves at most a file here
//   inbox/    pending messages; the poll's inotify watch fires when one lands
//   held/     pending deferred messages; nothing watches it, so they wake nobody
//   senders/  one empty file per id that ever sent to this perch (for `reply`)
//   done/     messages already printed, one by one or a whole batch as a
//             folder; a poll deletes them while it waits, and
//             every send deletes a few (kPurgePerSend), so a perch in steady use
//             holds about one batch of them. Printing only renames, because
//             deleting a file can cost far more (on a file system that discards
//             freed blocks synchronously, ~0.2 ms)
//   corrupt/  files found in inbox/ or held/ that do not decode, kept for a human
//
// A message is written complete to tmp/<name>, fsync'd, renamed into inbox/ or
// held/ without replacing anything, and the directory is fsync'd; a reader never
// sees a partial message. <name> is "<send time in ns, 20 digits>.<pid>.<8 hex
// random>", so names are unique across processes and sort by send time, ties
// broken the same way every time.
//
// File format (bytes, each header line ending in one line feed):
//   avik-message 1
//   from <sender id>
//   sent <send time, ns since the epoch>
//   kind message|reply
//   deferred 0|1
//   length <body bytes>
//   <empty line>
//   <body: exactly `length` bytes, any values>
// Unknown header lines are skipped when reading. A file whose sender is not a
// valid id, whose time is not a whole number of nanoseconds from 0, whose kind or
// deferred flag has another value, or that names one of these twice, is not a
// message. Bodies hold at most kMaxBodyBytes. Whatever a writer stores, a reader
// takes: a send whose clock reads a time this format cannot carry (before 1970,
// past 2262-04-11) is refused before anything is written (SendTime, commands.h).
//
// Error policy: StoreMessage throws avik::Error; the readers report through their
// results, but a folder or file that is there and cannot be looked at throws
// rather than pass for a missing one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace avik {

inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;  // 16 MiB
inline constexpr const char* kInboxDir = "inbox";
inline constexpr const char* kHeldDir = "held";
inline constexpr const char* kTempDir = "tmp";
inline constexpr const char* kSendersDir = "senders";
inline constexpr const char* kCorruptDir = "corrupt";
inline constexpr const char* kDoneDir = "done";

enum class MessageKind { kMessage, kReply };

struct Message {
  std::string sender;
  int64_t sent_nanos = 0;
  MessageKind kind = MessageKind::kMessage;
  bool deferred = false;
  std::string body;
};

// A decoded message: views into the bytes it was read from, which must outlive
// it, so a 16 MiB body is not copied to be printed.
struct MessageView {
  std::string_view sender;
  int64_t sent_nanos = 0;
  MessageKind kind = MessageKind::kMessage;
  bool deferred = false;
  std::string_view body;
};

std::string EncodeMessage(const Message& message);
// nullopt for anything that is not a complete, valid message in the format above.
std::optional<MessageView> DecodeMessage(std::string_view bytes);

// Stores the message in the perch open at perch_fd (`where` names it in errors)
// and returns its file name. Also notes the sender in senders/, and sweeps tmp/
// as SweepTempDir (stale_temps.h) does.
std::string StoreMessage(int perch_fd, const std::string& where, const Message& message);

struct PendingEntry {
  std::string name;
  bool held = false;  // in held/ rather than inbox/
  const char* dir() const { return held ? kHeldDir : kInboxDir; }
};

// Pending messages, oldest first. Deferred ones only when include_held.
std::vector<PendingEntry> ListPending(int perch_fd, bool include_held);
size_t CountPending(int perch_fd);
// Whether `sender` has ever stored a message in this perch.
bool HasHeardFrom(int perch_fd, const std::string& sender);
// Deletes up to `most` printed messages from done/ (files, or batches a poll
// retired whole as a folder); returns how many.
size_t PurgeDone(int perch_fd, size_t most);

inline constexpr size_t kPurgePerSend = 4;

}  // namespace avik
