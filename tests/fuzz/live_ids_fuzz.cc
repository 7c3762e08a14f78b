// LIVE_AGENT_IDS.json belongs to the host; avik may only add or remove its own id
// and must leave a file it cannot read as an object exactly as it found it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fuzz_targets.h"
#include "live_ids.h"

namespace fuzz {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kId = "fuzz-id";

// One home for the whole run, removed when the process ends normally.
class ScratchHome {
 public:
  ScratchHome() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable string.
    std::string pattern = std::string(base) + "/avik-fuzz-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    std::filesystem::create_directories(path_ + "/.claude");
  }
  ~ScratchHome() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountId(const Json& doc) {
  return static_cast<size_t>(std::count(doc["ids"].begin(), doc["ids"].end(), Json(kId)));
}

}  // namespace

void FuzzLiveIds(std::string_view input) {
  // Made on the first call and shared by the later ones, so each input has to overwrite the file
  // the last one left.
  static ScratchHome home;
  const std::string file = home.path() + "/.claude/LIVE_AGENT_IDS.json";
  // The temporary stream closes at the end of this statement, which puts the bytes in the file
  // before RememberLiveId opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(input.data(), input.size());
  avik::Environment env{std::nullopt, home.path(), std::nullopt};

  // Input that does not parse gives a discarded value rather than an exception, and is_object() is
  // false for it.
  Json before = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  std::string why = avik::RememberLiveId(env, kId);
  if (!why.empty()) {
    Require(Slurp(file) == input, "a file left alone is unchanged", why);
    Require(!before.is_object(), "an object is updated", why);
    return;
  }
  Require(before.is_object(), "only an object is updated");
  Json after = Json::parse(Slurp(file), nullptr, false);
  Require(after.is_object() && after["ids"].is_array(), "an update leaves an object with ids");
  // Not exactly one: the input may already have held the id, even several times.
  Require(CountId(after) >= 1, "a remembered id is in ids");
  Require(after["last_used"] == kId, "a remembered id is last_used");
  Require(avik::ReadLastUsed(env) == std::optional<std::string>(kId), "last_used reads back");
  // Only the keys are compared, since the update may change the values of ids and last_used.
  for (const auto& [key, value] : before.items()) {
    Require(after.contains(key), "the host's keys are kept", key);
  }

  why = avik::ForgetLiveId(env, kId);
  Require(why.empty(), "a file just written can be updated again", why);
  Json forgotten = Json::parse(Slurp(file), nullptr, false);
  // A count of 0 means that duplicates from the input have gone too.
  Require(forgotten.is_object() && CountId(forgotten) == 0, "a forgotten id leaves ids");
  // Indexing a missing key on this non-const document yields null, so a last_used that was removed
  // passes as well.
  Require(forgotten["last_used"] != kId, "a forgotten id leaves last_used");
}

}  // namespace fuzz
