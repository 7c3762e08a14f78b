#include "poll_reading.h"

#include <cstdint>

namespace storm {

namespace {

// Where readers start a new line: after LF, CR, VT, FF, 0x1c-0x1e and 0x85 (a
// Latin-1 NEL, and the end of U+0085), and after U+2028 and U+2029. Written out
// here, not taken from avik, so a boundary avik forgets to quote is caught.
bool StartsLineAfter(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x1c: case 0x1d: case 0x1e: case 0x85:
      return true;
    case 0xa8: case 0xa9:
      return i >= 2 && text.substr(i - 2, 2) == "\xe2\x80";
    default:
      return false;
  }
}

// Takes one '>' off every line of a body that starts with '>'s and the marker; at
// the end of a cut output, also off '>'s followed by the marker's start.
std::string Unquote(std::string_view quoted, bool cut) {
  std::string body;
  body.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    const bool line_start = i == 0 || StartsLineAfter(quoted, i - 1);
    if (line_start && quoted[i] == '>') {
      std::string_view rest = quoted.substr(i);
      size_t quotes = rest.find_first_not_of('>');
      std::string_view after = quotes == std::string_view::npos ? "" : rest.substr(quotes);
      const bool at_end = quotes == std::string_view::npos || after.size() < kMarker.size();
      if (after.starts_with(kMarker) || (cut && at_end && kMarker.starts_with(after))) continue;
    }
    body += quoted[i];
  }
  return body;
}

}  // namespace

std::optional<std::vector<TextMessage>> ReadTextOutput(std::string_view out) {
  std::vector<TextMessage> messages;
  std::string quoted;  // the last message's body as printed
  bool cut = false;
  auto close = [&] {
    if (!messages.empty()) messages.back().body = Unquote(quoted, cut);
    quoted.clear();
  };
  while (!out.empty()) {
    size_t eol = out.find('\n');
    std::string_view line = out.substr(0, eol == std::string_view::npos ? out.size() : eol + 1);
    out.remove_prefix(line.size());
    cut = out.empty() && line.back() != '\n';
    // A reader that stopped inside the next message's marker line (a body line
    // that starts so is quoted), its sender included.
    if (cut && (kMarker.starts_with(line) || line.starts_with(kMarker))) {
      cut = false;
      break;
    }
    if (line.starts_with(kMarker) && !cut) {
      close();
      messages.push_back({std::string(line.substr(kMarker.size(), line.size() - kMarker.size() - 1)), ""});
      continue;
    }
    if (messages.empty()) return std::nullopt;
    quoted.append(line);
  }
  close();
  return messages;
}

std::string Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace storm
