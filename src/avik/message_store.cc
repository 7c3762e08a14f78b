#include "message_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "avik_error.h"
#include "avik_paths.h"
#include "file_io.h"
#include "stale_temps.h"

namespace avik {
namespace {

constexpr std::string_view kMagic = "avik-message 1";

std::string MessageFileName(int64_t sent_nanos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%020lld.%d.", static_cast<long long>(sent_nanos),
                static_cast<int>(::getpid()));
  return buf + RandomHex(4);
}

std::string EncodeHeader(const Message& m) {
  std::string header;
  header.reserve(128 + m.sender.size());
  header.append(kMagic).append("\nfrom ").append(m.sender);
  header.append("\nsent ").append(std::to_string(m.sent_nanos));
  header.append("\nkind ").append(m.kind == MessageKind::kReply ? "reply" : "message");
  header.append("\ndeferred ").append(m.deferred ? "1" : "0");
  header.append("\nlength ").append(std::to_string(m.body.size())).append("\n\n");
  return header;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Takes the next line (without its line feed) off `rest`; false when none is left.
bool NextLine(std::string_view& rest, std::string_view& line) {
  size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return false;
  line = rest.substr(0, eol);
  rest.remove_prefix(eol + 1);
  return true;
}

// Notes the sender once, durably, so `reply` is not refused after a crash.
void NoteSender(int perch_fd, const std::string& sender, const std::string& where) {
  bool made = false;
  UniqueFd dir = OpenOrMakeDirAt(perch_fd, kSendersDir, where + "/" + kSendersDir, &made);
  if (made) SyncFd(perch_fd, where);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir.get(), sender.c_str(), flags, 0600));
  if (!fd.valid() && errno == EEXIST) return;
  if (!fd.valid()) throw SystemError("cannot store message in " + where, errno);
  SyncFd(dir.get(), where + "/" + kSendersDir);
}

// Moves tmp/<name> into dest/ without replacing anything; returns the final name.
std::string Publish(int temp_dir, const std::string& temp, int dest_dir, std::string name,
                    int64_t sent_nanos, const std::string& where) {
  for (int attempt = 0;; ++attempt) {
    int rc = ::renameat2(temp_dir, temp.c_str(), dest_dir, name.c_str(), RENAME_NOREPLACE);
    // A file system without RENAME_NOREPLACE: names are unique anyway.
    if (rc != 0 && errno == EINVAL) rc = ::renameat(temp_dir, temp.c_str(), dest_dir, name.c_str());
    if (rc == 0) return name;
    if (errno == EEXIST && attempt < 8) {
      name = MessageFileName(sent_nanos);
    } else {
      throw SystemError("cannot store message in " + where, errno);
    }
  }
}

}  // namespace

std::string EncodeMessage(const Message& message) {
  return EncodeHeader(message) + message.body;
}

std::optional<MessageView> DecodeMessage(std::string_view bytes) {
  std::string_view rest = bytes, line;
  if (!NextLine(rest, line) || line != kMagic) return std::nullopt;
  MessageView m;
  // Each known key once; a file that says two things is not to be guessed at.
  bool has_from = false, has_sent = false, has_kind = false, has_deferred = false,
       has_length = false;
  size_t length = 0;
  auto once = [](bool& seen) { return !std::exchange(seen, true); };
  while (NextLine(rest, line) && !line.empty()) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    bool valid = true;
    if (key == "from") {
      m.sender = value;
      valid = once(has_from) && IsValidId(value);
    } else if (key == "sent") {
      valid = once(has_sent) && ParseNumber(value, m.sent_nanos) && m.sent_nanos >= 0;
    } else if (key == "kind") {
      m.kind = value == "reply" ? MessageKind::kReply : MessageKind::kMessage;
      valid = once(has_kind) && (value == "reply" || value == "message");
    } else if (key == "deferred") {
      m.deferred = value == "1";
      valid = once(has_deferred) && (value == "1" || value == "0");
    } else if (key == "length") {
      valid = once(has_length) && ParseNumber(value, length);
    }
    if (!valid) return std::nullopt;
  }
  // The loop ends at the empty line; `line` is non-empty when the header ran out.
  if (!line.empty() || !has_from || !has_sent || !has_length || rest.size() != length) {
    return std::nullopt;
  }
  m.body = rest;
  return m;
}

std::string StoreMessage(int perch_fd, const std::string& where, const Message& message) {
  std::string name = MessageFileName(message.sent_nanos);
  UniqueFd temp_dir = OpenOrMakeDirAt(perch_fd, kTempDir, where + "/" + kTempDir);
  UniqueFd fd(::openat(temp_dir.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw SystemError("cannot store message in " + where, errno);
  const std::string temp = name;
  try {
    if (!WriteAll(fd.get(), EncodeHeader(message)) || !WriteAll(fd.get(), message.body) ||
        ::fsync(fd.get()) != 0 || ::close(fd.Release()) != 0) {
      throw SystemError("cannot store message in " + where, errno);
    }
    NoteSender(perch_fd, message.sender, where);
    const char* dest = message.deferred ? kHeldDir : kInboxDir;
    UniqueFd dir = OpenOrMakeDirAt(perch_fd, dest, where + "/" + dest);
    name = Publish(temp_dir.get(), temp, dir.get(), name, message.sent_nanos, where);
    if (::fsync(dir.get()) != 0) {
      // The message is in place; only its durability across a power cut is unsure.
      throw SystemError("message stored but not flushed to disk in " + where, errno);
    }
    // Whoever writes to a perch clears what dead writers left.
    SweepTempDir(temp_dir.get(), kStaleTempSeconds);
  } catch (...) {
    fd.Reset();
    ::unlinkat(temp_dir.get(), temp.c_str(), 0);
    throw;
  }
  return name;
}

std::vector<PendingEntry> ListPending(int perch_fd, bool include_held) {
  std::vector<PendingEntry> entries;
  for (std::string& name : ListNamesAt(perch_fd, kInboxDir)) {
    entries.push_back({std::move(name), false});
  }
  if (include_held) {
    for (std::string& name : ListNamesAt(perch_fd, kHeldDir)) {
      entries.push_back({std::move(name), true});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const PendingEntry& a, const PendingEntry& b) { return a.name < b.name; });
  return entries;
}

size_t CountPending(int perch_fd) {
  return ListNamesAt(perch_fd, kInboxDir).size() + ListNamesAt(perch_fd, kHeldDir).size();
}

bool HasHeardFrom(int perch_fd, const std::string& sender) {
  if (!IsValidId(sender)) return false;
  std::string path = std::string(kSendersDir) + "/" + sender;
  if (ExistsAt(perch_fd, path.c_str())) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  throw SystemError("cannot look for " + path, errno);
}

namespace {

// Deletes up to `most` files in dir_fd and, `depth` levels down, in the batch
// folders a poll retires whole, removing each folder it empties. Reads only as
// many entries as it needs. Returns how many files it deleted; *emptied tells
// whether dir_fd was left empty.
size_t DeleteSome(int dir_fd, size_t most, int depth, bool* emptied) {
  *emptied = false;
  UniqueFd fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid() || ::lseek(fd.get(), 0, SEEK_SET) != 0) return 0;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return 0;
  fd.Release();  // owned by dir now
  size_t deleted = 0;
  bool left = false;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (deleted >= most) {
      left = true;
      break;
    }
    if (::unlinkat(dir_fd, name, 0) == 0) {
      ++deleted;
      continue;
    }
    bool sub_emptied = false;
    if (errno == EISDIR && depth > 0) {
      UniqueFd sub = TryOpenDirAt(dir_fd, name);
      if (sub.valid()) deleted += DeleteSome(sub.get(), most - deleted, depth - 1, &sub_emptied);
    }
    if (!sub_emptied || ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) left = true;
  }
  ::closedir(dir);
  *emptied = !left;
  return deleted;
}

}  // namespace

size_t PurgeDone(int perch_fd, size_t most) {
  UniqueFd done = TryOpenDirAt(perch_fd, kDoneDir);
  bool emptied = false;
  return done.valid() ? DeleteSome(done.get(), most, 1, &emptied) : 0;
}

}  // namespace avik
