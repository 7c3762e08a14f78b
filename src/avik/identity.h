#pragma once
// Who is calling: resolution of the caller's own perch.
//
// In order: an explicit id; else the one registered perch whose session_id is
// $AVIK_SESSION_ID; else, for live commands, last_used of LIVE_AGENT_IDS.json when
// it names a registered perch. Otherwise the caller is told "Could not determine
// your perch" with the explicit form to use instead.
// Error policy: throws avik::Error (exit 1) when the caller cannot be resolved,
// exit 2 when $AVIK_SESSION_ID is needed and is no valid session id.

#include <optional>
#include <string>

#include "environment.h"
#include "perch_registry.h"

namespace avik {

struct ResolveRequest {
  std::optional<std::string> explicit_id;  // already checked with IsValidId
  bool consult_live_ids = false;
  std::string hint;  // the explicit form, e.g. "avik send <target> <your-id>"
};

std::string ResolveSelf(const Registry& registry, const Environment& env,
                        const ResolveRequest& request);

}  // namespace avik
