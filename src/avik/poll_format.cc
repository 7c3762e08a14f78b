#include "poll_format.h"

#include <array>
#include <cstdint>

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

bool NeedsQuote(std::string_view line) {
  size_t quotes = line.find_first_not_of('>');
  return quotes != std::string_view::npos && line.substr(quotes).starts_with(kMarker);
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
    out.append(body_.substr(pos_, end - pos_));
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
