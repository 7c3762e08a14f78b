/*
 * Words the messages that end a command, and rewrites bytes outside printable ASCII as escapes, so
 * that a newline becomes \x0a.
 */
#include "avik_error.h"

#include <cstdio>
#include <cstring>

namespace avik {

std::string EscapeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string Error::reason() const {
  std::string_view text = what();
  // Only the bare prefix goes: "avik: no home" becomes "no home", while a line starting "avik
  // deliver: " stays whole.
  if (text.starts_with("avik: ")) text.remove_prefix(6);
  return std::string(text);
}

Error SystemError(const std::string& what, int err) {
  return Error(kExitRefused, "avik: " + what + ": " + std::strerror(err));
}

Error UsageError(std::string_view command, const std::string& why) {
  std::string who = command.empty() ? "avik" : "avik " + std::string(command);
  return Error(kExitUsage, who + ": " + why + ". Run '" + who + " --help' for more.");
}

}  // namespace avik
