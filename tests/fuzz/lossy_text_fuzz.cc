// Whatever bytes a tool prints end up decoded, quoted in one-line messages and
// shown on a terminal; none of it may be lost silently or reach the terminal raw.
#include <cstdint>
#include <optional>

#include "fuzz_targets.h"
#include "text.h"

namespace fuzz {
namespace {

// Reads the quoted form back; nullopt when it is not one.
std::optional<std::string> Unquote(std::string_view quoted) {
  // The size check refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  std::string_view rest = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return std::nullopt;  // a quote inside must be escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end escapes nothing.
    if (++i == rest.size()) return std::nullopt;
    char e = rest[i];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else if (e == '0') out += '\0';
    else if (e == '"' || e == '\\') out += e;
    else if (e == 'u') {
      size_t close = rest.find('}', i);
      if (i + 1 >= rest.size() || rest[i + 1] != '{' || close == std::string_view::npos ||
          close == i + 2 || close - i - 2 > 6) {
        return std::nullopt;
      }
      // Six hex digits reach at most 0xFFFFFF, so the value cannot overflow.
      uint32_t cp = 0;
      for (size_t k = i + 2; k < close; ++k) {
        char h = rest[k];
        if (h >= '0' && h <= '9') cp = cp * 16 + (h - '0');
        else if (h >= 'a' && h <= 'f') cp = cp * 16 + (h - 'a' + 10);
        else return std::nullopt;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      // Encodes the code point as UTF-8 by hand: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 |
      // 0x29.
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      else if (cp < 0x10000)
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
      else
        out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      // The loop's own increment then steps past the closing brace.
      i = close;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The allowed list applies to the ASCII controls only; a C1 control counts as raw whatever the
// caller allows.
bool HasRawControl(std::string_view text, std::string_view allowed) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return true;
    }
  }
  // C1 controls in UTF-8: C2 80..C2 9F.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

void FuzzLossyText(std::string_view input) {
  using testkit::DecodeLossy;
  std::string decoded = DecodeLossy(input);
  Require(testkit::IsValidUtf8(decoded), "lossy decoding gives valid UTF-8");
  Require(DecodeLossy(decoded) == decoded, "lossy decoding of its own output changes nothing");
  if (testkit::IsValidUtf8(input)) Require(decoded == input, "valid UTF-8 decodes to itself");
  // U+FFFD takes three bytes in UTF-8, so input made up of invalid bytes may grow threefold but no
  // further.
  Require(decoded.size() <= input.size() * 3, "at most one U+FFFD per byte");

  std::string quoted = testkit::Quote(input);
  // Nothing is allowed here, so even line feeds and tabs must come out escaped.
  Require(!HasRawControl(quoted, ""), "a quoted text holds no raw control character");
  std::optional<std::string> back = Unquote(quoted);
  Require(back.has_value(), "a quoted text is one well-formed quoted form", quoted);
  // Quote gets the raw input but is compared with the decoded text: quoting may lose only what
  // lossy decoding loses.
  Require(*back == decoded, "a quoted text reads back as the decoded text", quoted);

  std::string shown = testkit::EscapeForTerminal(input);
  Require(!HasRawControl(shown, "\n\t"), "terminal text holds no control but line feed and tab");
  Require(testkit::IsValidUtf8(shown), "terminal text is valid UTF-8");
}

}  // namespace fuzz
