// info.json is written by avik and by hosts; a reader must see in it what a full
// JSON parser sees, whichever path it takes.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_targets.h"
#include "perch_record.h"

namespace fuzz {

void FuzzPerchRecord(std::string_view input) {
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
