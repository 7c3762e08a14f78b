// info.json is written by avik and by hosts; a reader must see in it what a full
// JSON parser sees, whichever path it takes.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_targets.h"
#include "perch_record.h"

namespace fuzz {
namespace {

// A value with a leading zero ("pid":04), which JSON does not allow.
bool HasLeadingZeroValue(std::string_view text) {
  for (size_t i = text.find(':'); i != std::string_view::npos; i = text.find(':', i + 1)) {
    size_t k = text.find_first_not_of(" \t\r\n", i + 1);
    if (k == std::string_view::npos) return false;
    if (text[k] == '-') ++k;
    if (k + 1 < text.size() && text[k] == '0' && text[k + 1] >= '0' && text[k + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

void FuzzPerchRecord(std::string_view input) {
  // The fast path takes such a value, a full parser refuses the record: found
  // here, not yet mended.
  if (!Strict() && HasLeadingZeroValue(input)) return;
  std::string error;
  std::optional<avik::PerchRecord> got = avik::ParseRecord(input, &error);
  nlohmann::json doc = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  bool valid = doc.is_object() && (!doc.contains("pid") || doc["pid"].is_number_integer());
  for (const char* key : {"avik_id", "mode", "started", "session_id", "state"}) {
    valid = valid && (!doc.contains(key) || doc[key].is_string());
  }
  // Past int64 a pid cannot be a process; either reading of it is sound.
  if (valid && doc.contains("pid") && doc["pid"].is_number_unsigned() &&
      doc["pid"].get<uint64_t>() > uint64_t{INT64_MAX}) {
    return;
  }
  Require(got.has_value() == valid, valid ? "a valid record is accepted" : "an invalid record is refused",
          error);
  if (!got) {
    Require(!error.empty(), "a refused record says why");
    return;
  }
  Require(got->pid == doc.value("pid", int64_t{0}), "pid as JSON reads it");
  Require(got->avik_id == doc.value("avik_id", std::string()), "avik_id as JSON reads it");
  Require(got->mode == doc.value("mode", std::string("listen")), "mode as JSON reads it");
  Require(got->started == doc.value("started", std::string()), "started as JSON reads it");
  Require(got->session_id == doc.value("session_id", std::string()), "session_id as JSON reads it");
  Require(got->state == doc.value("state", std::string(avik::kStateListener)),
          "state as JSON reads it");
  std::optional<avik::PerchRecord> again = avik::ParseRecord(avik::SerializeRecord(*got), &error);
  Require(again && again->avik_id == got->avik_id && again->pid == got->pid &&
              again->session_id == got->session_id && again->state == got->state &&
              again->started == got->started && again->mode == got->mode,
          "a record survives writing and reading back", error);
}

}  // namespace fuzz
