#include "live_ids.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "avik_error.h"
#include "avik_paths.h"
#include "file_io.h"
#include "json_text.h"
#include "stale_temps.h"

namespace avik {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kFileName = "LIVE_AGENT_IDS.json";
constexpr size_t kMaxBytes = 1024 * 1024;

// Runs `change` on the parsed file under the lock and writes the result back.
std::string Update(const Environment& env, const std::function<void(Json&)>& change) {
  try {
    std::string dir_path = ClaudeDirPath(env);
    MakeDirs(dir_path, 0700);
    UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return "cannot open " + dir_path + ": " + std::strerror(errno);
    while (::flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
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
  if (!TryReadFileAt(AT_FDCWD, path.c_str(), kMaxBytes, text)) {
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
    ids.erase(std::remove(ids.begin(), ids.end(), Json(id)), ids.end());
    if (doc["last_used"] == id) doc["last_used"] = "";
  });
}

}  // namespace avik
