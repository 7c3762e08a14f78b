#pragma once
// Where the tool keeps its files, and which perch ids it accepts.
//
// Layout: <root>/avikery/<id>/ with inbox/, ready, info.json; root is $QVT_HOME,
// else $HOME/.qvt. Ids match [A-Za-z0-9][A-Za-z0-9._-]{0,63}, so an id is always
// one path component that is neither "." nor "..".
// Error policy: throws avik::Error (exit 1 for a missing home, exit 2 for a bad id).

#include <string>
#include <string_view>

#include "environment.h"

namespace avik {

inline constexpr size_t kMaxIdLength = 64;

// $QVT_HOME, else $HOME/.qvt.
std::string QvtRoot(const Environment& env);
// <root>/avikery.
std::string PerchRootPath(const Environment& env);
// $HOME/.claude/LIVE_AGENT_IDS.json's directory, $HOME/.claude.
std::string ClaudeDirPath(const Environment& env);

bool IsValidId(std::string_view id);
// Throws Error(kExitUsage) naming the bad id; `role` says what it was ("perch id",
// "sender id").
void RequireValidId(std::string_view id, std::string_view role);

// Session ids are stored in records and compared, never used in paths: any
// UTF-8 text without control characters (C0, DEL, C1), up to kMaxSessionIdBytes.
inline constexpr size_t kMaxSessionIdBytes = 1024;
bool IsValidSessionId(std::string_view sid);
// Throws Error(kExitUsage); `source` says where the id came from.
void RequireValidSessionId(std::string_view sid, std::string_view source);

// The id quoted for a one-line message: control bytes and quotes escaped.
std::string QuoteForMessage(std::string_view text);

}  // namespace avik
