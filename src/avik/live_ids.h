#pragma once
// $HOME/.claude/LIVE_AGENT_IDS.json, the host's note of the ids its live sessions
// used: {"ids":[...],"last_used":"..."}. Keys the tool does not know are kept, in
// their order. Updates take an flock on $HOME/.claude and replace the file
// atomically. The folder is reached as the perch root is (trusted_dirs.h): one
// that others control, or a link they could have set, is refused.
// Error policy: nothing throws. Reads give nullopt; updates return "" on success
// or one line saying why the file was left alone.

#include <optional>
#include <string>

#include "environment.h"

namespace avik {

// last_used, when the file holds a non-empty string there. When it gives none
// because the file cannot be read (a directory in its place, say) or is no JSON
// object, *trouble (when given) says so; a missing file is no trouble.
std::optional<std::string> ReadLastUsed(const Environment& env, std::string* trouble = nullptr);
// Adds `id` to ids (once) and makes it last_used.
std::string RememberLiveId(const Environment& env, const std::string& id);
// Removes `id` from ids, and from last_used when it is there.
std::string ForgetLiveId(const Environment& env, const std::string& id);

}  // namespace avik
