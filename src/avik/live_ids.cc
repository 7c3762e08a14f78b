#include "live_ids.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "avik_error.h"
#include "avik_paths.h"
#include "file_io.h"
#include "json_text.h"
#include "stale_temps.h"
#include "trusted_dirs.h"

namespace avik {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kFileName = "LIVE_AGENT_IDS.json";
constexpr size_t kMaxBytes = 1024 * 1024;

// A writer frozen (SIGSTOP, a cgroup freezer) while it holds the lock would hold
// every live command that waited without a bound.
constexpr std::chrono::seconds kLockWait{2};

// Polls without blocking, since a plain flock call has no timeout. The pause doubles from 100 us
// (100, 200, ... 25600) and then stays at 50000 us. The deadline is checked after an attempt, so
// the lock is tried at least once and the wait can overrun by about one pause.
bool LockWithin(int fd) {
  auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (int pause_us = 100;; pause_us = std::min(pause_us * 2, 50000)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A file system without flock: go on unlocked, as before.
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
}

// The host's folder, reached as the perch root is: a symbolic link on the way is
// followed only where nobody else can have set it, so another user cannot send
// the rewrite and the sweep of temps into a folder of the user's choosing. An
// invalid fd with errno ENOENT when it is missing and not to be made.
UniqueFd OpenClaudeDir(const std::string& dir_path, bool create) {
  UniqueFd path = OpenTrustedPath(dir_path, create, dir_path);
  if (!path.valid()) return path;
  UniqueFd dir(::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw SystemError("cannot open " + dir_path, errno);
  return dir;
}

// Runs `change` on the parsed file under the lock and writes the result back.
std::string Update(const Environment& env, const std::function<void(Json&)>& change) {
  try {
    std::string dir_path = ClaudeDirPath(env);
    UniqueFd dir = OpenClaudeDir(dir_path, /*create=*/true);
    if (!dir.valid()) return "cannot open " + dir_path + ": " + std::strerror(errno);
    if (!LockWithin(dir.get())) {
      return "cannot lock " + dir_path + ": another process has held it for " +
             std::to_string(kLockWait.count()) + " s";
    }
    // What a writer killed before its rename left.
    SweepReplacedTemps(dir.get(), kFileName, kStaleTempSeconds);
    std::string text;
    Json doc = Json::object();
    if (TryReadFileAt(dir.get(), kFileName, kMaxBytes, text)) {
      doc = ParseJson<Json>(text);
    } else if (errno != ENOENT) {
      return "cannot read " + dir_path + "/" + kFileName + ": " + std::strerror(errno);
    }
    if (!doc.is_object()) return dir_path + "/" + kFileName + " is not a JSON object; left alone";
    if (!doc.contains("ids") || !doc["ids"].is_array()) doc["ids"] = Json::array();
    if (!doc.contains("last_used") || !doc["last_used"].is_string()) doc["last_used"] = "";
    change(doc);
    WriteFileAtomicAt(dir.get(), kFileName,
                      doc.dump(-1, ' ', false, Json::error_handler_t::replace),
                      dir_path + "/" + kFileName);
    return "";
  } catch (const Error& e) {
    return e.reason();
  }
}

}  // namespace

std::optional<std::string> ReadLastUsed(const Environment& env, std::string* trouble) {
  if (!env.home) return std::nullopt;
  std::string text;
  std::string path = ClaudeDirPath(env) + "/" + kFileName;
  UniqueFd dir;
  try {
    dir = OpenClaudeDir(ClaudeDirPath(env), /*create=*/false);
  } catch (const Error& e) {
    if (trouble) *trouble = e.reason();
    return std::nullopt;
  }
  if (!dir.valid()) return std::nullopt;  // no folder, no file
  if (!TryReadFileAt(dir.get(), kFileName, kMaxBytes, text)) {
    if (trouble && errno != ENOENT) *trouble = path + " cannot be read (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  Json doc = ParseJson<Json>(text);
  if (!doc.is_object()) {
    if (trouble) *trouble = path + " is not a JSON object";
    return std::nullopt;
  }
  auto it = doc.find("last_used");
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string RememberLiveId(const Environment& env, const std::string& id) {
  return Update(env, [&](Json& doc) {
    Json& ids = doc["ids"];
    if (std::find(ids.begin(), ids.end(), Json(id)) == ids.end()) ids.push_back(id);
    doc["last_used"] = id;
  });
}

std::string ForgetLiveId(const Environment& env, const std::string& id) {
  return Update(env, [&](Json& doc) {
    Json& ids = doc["ids"];
    // Removes every copy, in case the file came with duplicates.
    ids.erase(std::remove(ids.begin(), ids.end(), Json(id)), ids.end());
    if (doc["last_used"] == id) doc["last_used"] = "";
  });
}

}  // namespace avik
