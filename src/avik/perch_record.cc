#include "perch_record.h"

#include <signal.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace avik {
namespace {

std::string JsonString(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ReadString(const nlohmann::json& object, const char* key, std::string& out,
                std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) {
    if (error) *error = std::string("\"") + key + "\" is not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string SerializeRecord(const PerchRecord& record) {
  return "{\"avik_id\":" + JsonString(record.avik_id) + ",\"pid\":" + std::to_string(record.pid) +
         ",\"mode\":" + JsonString(record.mode) + ",\"started\":" + JsonString(record.started) +
         ",\"session_id\":" + JsonString(record.session_id) +
         ",\"state\":" + JsonString(record.state) + "}";
}

std::optional<PerchRecord> ParseRecord(std::string_view text, std::string* error) {
  nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) {
    if (error) *error = object.is_discarded() ? "not valid JSON" : "not a JSON object";
    return std::nullopt;
  }
  PerchRecord record;
  if (!ReadString(object, "avik_id", record.avik_id, error) ||
      !ReadString(object, "mode", record.mode, error) ||
      !ReadString(object, "started", record.started, error) ||
      !ReadString(object, "session_id", record.session_id, error) ||
      !ReadString(object, "state", record.state, error)) {
    return std::nullopt;
  }
  auto pid = object.find("pid");
  if (pid != object.end()) {
    if (!pid->is_number_integer()) {
      if (error) *error = "\"pid\" is not an integer";
      return std::nullopt;
    }
    record.pid = pid->get<int64_t>();
  }
  return record;
}

bool IsProcessAlive(int64_t pid) {
  // 0 and negative values would address process groups.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace avik
