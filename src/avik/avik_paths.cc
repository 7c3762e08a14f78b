/*
 * Derives the tool's directories from the environment and decides which perch and session ids are
 * acceptable. The Is functions only answer; the Require functions turn a refusal into a usage
 * error that quotes the rejected text.
 */
#include "avik_paths.h"

#include <cstdio>

#include "avik_error.h"
#include "text_encoding.h"

namespace avik {
namespace {

bool IsIdChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Barring these three in first place rules out ".", "..", hidden names and ids that look like
  // options.
  return !first && (c == '.' || c == '_' || c == '-');
}

const std::string& RequireHome(const Environment& env) {
  if (!env.home) throw Error(kExitRefused, "avik: neither QVT_HOME nor HOME is set");
  return *env.home;
}

}  // namespace

std::string QvtRoot(const Environment& env) {
  // With qvt_home set, a missing home is no error here; ClaudeDirPath needs home regardless.
  if (env.qvt_home) return *env.qvt_home;
  return RequireHome(env) + "/.qvt";
}

std::string PerchRootPath(const Environment& env) {
  return QvtRoot(env) + "/avikery";
}

std::string ClaudeDirPath(const Environment& env) {
  return RequireHome(env) + "/.claude";
}

bool IsValidId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!IsIdChar(id[i], i == 0)) return false;
  }
  return true;
}

void RequireValidId(std::string_view id, std::string_view role) {
  if (IsValidId(id)) return;
  throw Error(kExitUsage, "avik: invalid " + std::string(role) + " " + QuoteForMessage(id) +
                              ": ids match [A-Za-z0-9][A-Za-z0-9._-]{0,63}");
}

bool IsValidSessionId(std::string_view sid) {
  if (sid.size() > kMaxSessionIdBytes || !IsValidUtf8(sid)) return false;
  for (size_t i = 0; i < sid.size(); ++i) {
    auto c = static_cast<unsigned char>(sid[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls, U+0080-U+009F, are C2 80-9F in UTF-8; terminals obey them too.
    if (c == 0xc2 && i + 1 < sid.size() && static_cast<unsigned char>(sid[i + 1]) < 0xa0) {
      return false;
    }
  }
  return true;
}

void RequireValidSessionId(std::string_view sid, std::string_view source) {
  if (IsValidSessionId(sid)) return;
  throw Error(kExitUsage, "avik: invalid session id " + QuoteForMessage(sid) + " (from " +
                              std::string(source) + "): session ids are UTF-8 text of at most " +
                              std::to_string(kMaxSessionIdBytes) +
                              " bytes without control characters");
}

std::string QuoteForMessage(std::string_view text) {
  std::string quoted;
  for (char c : text.substr(0, 200)) {
    // Doubling a backslash keeps typed text apart from an escape: a newline shows as \x0a, a typed
    // \x0a as \\x0a. It has to happen before EscapeForDisplay, whose own backslashes would
    // otherwise be doubled as well.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "\"" + EscapeForDisplay(quoted) + (text.size() > 200 ? "...\"" : "\"");
}

}  // namespace avik
