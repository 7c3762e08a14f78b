#include "poll_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "wall_clock.h"

namespace avik {
namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";

// Bytes after which some common reader starts a new line: str.splitlines() and
// universal newlines split at \r, \v, \f and 0x1c-0x1e too, and at U+0085 (0x85 on
// its own for a reader decoding Latin-1, the end of C2 85 in UTF-8). U+2028 and
// U+2029 end in 0xA8 and 0xA9, which count only after E2 80.
constexpr std::array<bool, 256> kLineEnds = [] {
  std::array<bool, 256> ends{};
  for (uint8_t c : {0x0a, 0x0b, 0x0c, 0x0d, 0x1c, 0x1d, 0x1e, 0x85}) ends[c] = true;
  return ends;
}();

bool EndsLine(std::string_view text, size_t i) {
  auto c = static_cast<uint8_t>(text[i]);
  if (kLineEnds[c]) return true;
  return (c == 0xA8 || c == 0xA9) && i >= 2 && text[i - 1] == '\x80' && text[i - 2] == '\xe2';
}

// Zero-width and format characters, which show as nothing: Unicode's default
// ignorable code points (soft hyphen, zero-width space and joiners, direction
// marks and overrides, word joiner and invisible operators, Hangul fillers,
// variation selectors, the byte order mark, tags).
bool IsIgnorable(uint32_t code) {
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}};
  for (const auto& [first, last] : kRanges) {
    if (code >= first && code <= last) return true;
  }
  return false;
}

// The length of the escape sequence that starts with the ESC at text[i] and is
// complete within its line, or 0: ESC [ (CSI) with parameter and intermediate
// bytes 0x20-0x3F and a final byte 0x40-0x7E; ESC ], P, X, ^ or _ (OSC and the
// other strings) ended by BEL or ESC \; ESC, intermediate bytes 0x20-0x2F and a
// final byte 0x30-0x7E.
size_t EscapeSequenceLength(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return k < text.size() ? static_cast<uint8_t>(text[k]) : 0; };
  size_t j = i + 1;
  if (at(j) == '[') {
    for (++j; at(j) >= 0x20 && at(j) <= 0x3F; ++j) {
    }
    return at(j) >= 0x40 && at(j) <= 0x7E ? j + 1 - i : 0;
  }
  if (at(j) == ']' || at(j) == 'P' || at(j) == 'X' || at(j) == '^' || at(j) == '_') {
    for (++j; j < text.size() && !EndsLine(text, j); ++j) {
      if (at(j) == 0x07) return j + 1 - i;
      if (at(j) == 0x1B) return at(j + 1) == '\\' ? j + 2 - i : 0;
    }
    return 0;
  }
  for (; at(j) >= 0x20 && at(j) <= 0x2F; ++j) {
  }
  return at(j) >= 0x30 && at(j) <= 0x7E ? j + 1 - i : 0;
}

// The length of what starts at text[i] when it shows as nothing, or 0: an escape
// sequence; another control character (C0 but TAB and the line ends, DEL, C1 but
// U+0085); an ignorable character. Nothing that holds a line end counts.
size_t InvisibleLength(std::string_view text, size_t i) {
  auto c = static_cast<uint8_t>(text[i]);
  if (c == 0x1B) return std::max<size_t>(EscapeSequenceLength(text, i), 1);
  if (c < 0x80) return (c < 0x20 && c != '\t' && !kLineEnds[c]) || c == 0x7F ? 1 : 0;
  uint32_t code = 0;
  size_t len = DecodeUtf8At(text, i, &code);
  if (len == 0 || !((code >= 0x80 && code <= 0x9F) || IsIgnorable(code))) return 0;
  for (size_t k = i; k < i + len; ++k) {
    if (EndsLine(text, k)) return 0;
  }
  return len;
}

// Whether the line at the start of `text` starts, once the '>'s and whatever
// shows as nothing are passed over, with the marker.
bool NeedsQuote(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t skip = text[i] == '>' ? 1 : InvisibleLength(text, i);
    if (skip == 0) break;
    i += skip;
  }
  return text.substr(i).starts_with(kMarker);
}

void AppendHexEscape(std::string& out, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
  out.append(escaped, sizeof escaped);
}

// Appends text[pos, end) for a terminal: control characters (C0 but line feed
// and TAB, DEL, C1) and bytes that are no UTF-8 written as \xNN, as standard
// error shows them, so a body cannot move the cursor, retitle the window or set
// the clipboard. A character that starts before `end` is written whole; returns
// where it stopped.
size_t AppendShown(std::string& out, std::string_view text, size_t pos, size_t end) {
  while (pos < end) {
    auto c = static_cast<uint8_t>(text[pos]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        AppendHexEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++pos;
      continue;
    }
    uint32_t code = 0;
    size_t len = DecodeUtf8At(text, pos, &code);
    if (len == 0) {
      AppendHexEscape(out, c);
      ++pos;
    } else if (code <= 0x9F) {
      for (size_t k = pos; k < pos + len; ++k) AppendHexEscape(out, static_cast<uint8_t>(text[k]));
      pos += len;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return pos;
}

std::string JsonHead(const MessageView& m, std::string_view id, std::string_view body_key) {
  std::string head = "{\"id\":" + JsonQuoted(id) + ",\"sender\":" + JsonQuoted(m.sender);
  head += m.kind == MessageKind::kReply ? ",\"kind\":\"reply\"" : ",\"kind\":\"message\"";
  head += m.deferred ? ",\"deferred\":true" : ",\"deferred\":false";
  head += ",\"sent\":\"" + FormatUtcMillis(m.sent_nanos) + "\",\"";
  return head.append(body_key).append("\":\"");
}

}  // namespace

PollEncoder::PollEncoder(const MessageView& message, std::string_view id, PollFormat format)
    : format_(format), body_(message.body), json_body_(message.body) {
  if (format == PollFormat::kJson) {
    head_ = JsonHead(message, id, json_body_.key());
    tail_ = "\"}\n";
  } else {
    head_.append(kMarker).append(message.sender).append("\n");
    tail_ = body_.empty() || body_.back() != '\n' ? "\n" : "";
  }
}

bool PollEncoder::Append(std::string& out, size_t fill_to) {
  switch (stage_) {
    case Stage::kHead:
      out.append(head_);
      stage_ = Stage::kBody;
      [[fallthrough]];
    case Stage::kBody:
      if (out.size() >= fill_to) return false;
      if (!(format_ == PollFormat::kJson ? json_body_.Append(out, fill_to)
                                         : AppendQuoted(out, fill_to))) {
        return false;
      }
      stage_ = Stage::kTail;
      [[fallthrough]];
    case Stage::kTail:
      out.append(tail_);
      stage_ = Stage::kDone;
      [[fallthrough]];
    case Stage::kDone:
      break;
  }
  return true;
}

bool PollEncoder::AppendQuoted(std::string& out, size_t fill_to) {
  // A piece ends only at a line's start or in its middle, and a line's quote is
  // written when its start is reached, so each start is looked at once.
  while (pos_ < body_.size() && out.size() < fill_to) {
    if ((pos_ == 0 || EndsLine(body_, pos_ - 1)) && NeedsQuote(body_.substr(pos_))) {
      out.push_back('>');
    }
    // At least one byte, so a start whose quote was written is left behind.
    size_t end = pos_;
    size_t most = pos_ + (out.size() < fill_to ? fill_to - out.size() : 1);
    while (end < body_.size() && end < most && !EndsLine(body_, end)) ++end;
    if (end < body_.size() && end < most) ++end;  // the line's end goes with it
    if (format_ == PollFormat::kTerminal) {
      end = AppendShown(out, body_, pos_, end);
    } else {
      out.append(body_.substr(pos_, end - pos_));
    }
    pos_ = end;
  }
  return pos_ >= body_.size();
}

void AppendForPoll(std::string& out, const MessageView& message, std::string_view id,
                   PollFormat format) {
  PollEncoder encoder(message, id, format);
  while (!encoder.Append(out, static_cast<size_t>(-1))) {
  }
}

}  // namespace avik
