#include "text.h"

#include <cstdint>

namespace testkit {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;
  size_t length;  // bytes consumed: the whole sequence, or its maximal ill-formed subpart
  bool valid;
};

// Decodes the sequence at bytes[i]. An ill-formed one consumes its maximal subpart:
// the longest prefix that could still begin a well-formed sequence, or one byte.
Decoded DecodeAt(std::string_view bytes, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  uint8_t low = 0x80, high = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // 80..C1, F5..FF never start a sequence
  }
  size_t k = i + 1;
  for (size_t n = 0; n < need; ++n, ++k) {
    if (k >= bytes.size() || byte(k) < low || byte(k) > high) return {kReplacement, k - i, false};
    cp = (cp << 6) | (byte(k) & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return {cp, k - i, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Controls, and the invisible format characters that would hide or reorder text
// in a one-line message.
bool IsNonPrintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

const char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, char32_t cp) {
  out += "\\u{";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += digits;
  out += '}';
}

}  // namespace

std::string DecodeLossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = DecodeAt(bytes, i);
    if (d.valid) {
      out.append(bytes, i, d.length);
    } else {
      AppendUtf8(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = DecodeAt(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

namespace {

// The quoted form's escapes; `keep_lines` leaves line feeds and tabs as they are
// and quote characters and backslashes unescaped, for text shown on a terminal.
void AppendEscaped(std::string& out, std::string_view text, bool keep_lines) {
  for (size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    const char32_t cp = d.code_point;
    if (keep_lines && (cp == '\n' || cp == '\t' || cp == '"' || cp == '\\')) {
      out += static_cast<char>(cp);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\0') {
      out += "\\0";
    } else if (IsNonPrintable(cp)) {
      AppendEscape(out, cp);
    } else if (d.valid) {
      out.append(text, i, d.length);
    } else {
      AppendUtf8(out, kReplacement);
    }
    i += d.length;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, false);
  out += '"';
  return out;
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, true);
  return out;
}

std::string Diagnostic(std::string_view kind, std::string_view text) {
  return std::string(kind) + ": " + EscapeForTerminal(text) + '\n';
}

}  // namespace testkit
