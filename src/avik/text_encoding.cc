/*
 * Encodes message bodies as JSON string content piece by piece. JsonBodyWriter checks the body
 * once with IsValidUtf8, which steps through it with DecodeUtf8At, and from then on sends each
 * piece to AppendJsonEscaped or AppendBase64, keeping the offset they return. The size limit is
 * soft: both encoders finish the step they are in, so the output can end somewhat past it.
 * JsonQuoted and Base64Encode use the same encoders without a limit.
 */
#include "text_encoding.h"

#include <algorithm>
#include <cstdint>

namespace avik {

size_t DecodeUtf8At(std::string_view text, size_t pos, uint32_t* code) {
  auto c = static_cast<uint8_t>(text[pos]);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t len;
  uint32_t cp, min;
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // this length. A continuation byte in the lead position matches no branch and gives 0.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<uint8_t>(text[pos + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // E2 80 A8 builds 0x2, 0x80, then 0x2028, which passes. C0 AF builds 0x2F, below the two-byte
  // minimum of 0x80, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code = cp;
  return len;
}

bool IsValidUtf8(std::string_view bytes) {
  uint32_t code;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = DecodeUtf8At(bytes, i, &code);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Input bytes escaped per step between two looks at the output's size: small
// enough that a piece overshoots `fill_to` by little (six output bytes per byte
// at most), large enough that the look costs nothing.
constexpr size_t kStepBytes = 4096;

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
                 kHex[code & 15]};
  out.append(buf, sizeof buf);
}

// How many bytes at text[i] make U+0085, U+2028 or U+2029, or 0.
size_t LineSeparatorLength(std::string_view text, size_t i, uint32_t* code) {
  // Past the end this reads as 0, which matches none of the bytes looked for.
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : 0; };
  if (at(0) == 0xC2 && at(1) == 0x85) {
    *code = 0x85;
    return 2;
  }
  if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
    *code = at(2) == 0xA8 ? 0x2028 : 0x2029;
    return 3;
  }
  return 0;
}

}  // namespace

size_t AppendJsonEscaped(std::string& out, std::string_view utf8, size_t pos, size_t fill_to) {
  // When out already holds fill_to bytes nothing is added and pos comes back unchanged, so a
  // caller has to empty out or raise the limit to get further.
  while (pos < utf8.size() && out.size() < fill_to) {
    size_t end = std::min(utf8.size(), pos + kStepBytes);
    // A step never ends inside a character, so the next starts on one.
    while (end < utf8.size() && (static_cast<uint8_t>(utf8[end]) & 0xC0) == 0x80) ++end;
    size_t run = pos;  // bytes from here to i go out as they are
    for (size_t i = pos; i < end;) {
      auto c = static_cast<uint8_t>(utf8[i]);
      uint32_t code = 0;
      // Both separator lead bytes are 0xC2 or above, so plain ASCII skips the lookup.
      size_t separator = c >= 0xC2 ? LineSeparatorLength(utf8, i, &code) : 0;
      if (c >= 0x20 && c != '"' && c != '\\' && separator == 0) {
        ++i;
        continue;
      }
      out.append(utf8.substr(run, i - run));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // A separator's lead byte matches no case above, so it lands here with its decoded code
        // point; other control characters use their byte value.
        default: AppendUnicodeEscape(out, separator ? code : c);
      }
      i += separator ? separator : 1;
      run = i;
    }
    out.append(utf8.substr(run, end - run));
    pos = end;
  }
  return pos;
}

std::string JsonQuoted(std::string_view utf8) {
  std::string out = "\"";
  AppendJsonEscaped(out, utf8, 0, static_cast<size_t>(-1));
  return out += '"';
}

size_t AppendBase64(std::string& out, std::string_view bytes, size_t pos, size_t fill_to) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t left = bytes.size() - pos;
  // Rounds up to pass the limit: with 90 bytes held and a limit of 100, 10 / 4 + 1 gives 3 groups,
  // or 12 characters. A full out still gets one group, so each call moves on.
  size_t groups = fill_to > out.size() ? (fill_to - out.size()) / 4 + 1 : 1;
  // Capping the groups by what is left keeps the multiplication by 3 from overflowing when the
  // limit is the largest size_t.
  size_t end = pos + std::min(left, 3 * std::min(groups, left / 3 + 1));
  size_t i = pos;
  for (; i + 2 < end; i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Only the very end of the bytes is a group shorter than three.
  if (i < end) {
    // A single leftover byte "M" (0x4D) gives indexes 19 and 16, then padding: "TQ==".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < end) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < end ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return end;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  AppendBase64(out, bytes, 0, static_cast<size_t>(-1));
  return out;
}

// Only a view is kept, so the body's bytes must outlive the writer.
JsonBodyWriter::JsonBodyWriter(std::string_view body) : body_(body), text_(IsValidUtf8(body)) {}

bool JsonBodyWriter::Append(std::string& out, size_t fill_to) {
  pos_ = text_ ? AppendJsonEscaped(out, body_, pos_, fill_to)
               : AppendBase64(out, body_, pos_, fill_to);
  // An empty body counts as text and is complete after the first call, with nothing appended.
  return pos_ >= body_.size();
}

}  // namespace avik
