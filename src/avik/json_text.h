#pragma once
// Parsing JSON that someone else wrote (records, LIVE_AGENT_IDS.json). The parser
// itself keeps its own stack, but copying, comparing, printing and destroying a
// document recurse once per level, so a small file nested 100,000 deep would
// overflow the stack. Text nested deeper than kMaxJsonDepth is treated as
// malformed, before any document is built.
// Error policy: nothing throws; malformed text gives a discarded value.

#include <cstddef>
// The forward header only: ParseJson is instantiated where the caller has
// included <nlohmann/json.hpp>, and the depth check alone needs none of it.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace avik {

inline constexpr size_t kMaxJsonDepth = 128;

// Whether arrays and objects in `text` nest deeper than `limit` (strings and
// their escapes are skipped; the text need not be valid JSON).
bool NestsDeeperThan(std::string_view text, size_t limit);

// nlohmann::json or nlohmann::ordered_json parsed from `text`; is_discarded()
// when it is not JSON or nests too deep.
template <typename Json>
Json ParseJson(std::string_view text) {
  if (NestsDeeperThan(text, kMaxJsonDepth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace avik
