/*
 * Scans the text once, counting brackets open outside strings, without recursion or allocation.
 */
#include "json_text.h"

namespace avik {

bool NestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers in malformed text must not wrap the unsigned depth below zero.
      --depth;
    }
  }
  return false;
}

}  // namespace avik
