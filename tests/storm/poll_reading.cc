#include "poll_reading.h"

#include <cstdint>

namespace storm {

std::optional<std::vector<TextMessage>> ReadTextOutput(std::string_view out) {
  std::vector<TextMessage> messages;
  while (!out.empty()) {
    size_t eol = out.find('\n');
    std::string_view line = out.substr(0, eol == std::string_view::npos ? out.size() : eol + 1);
    out.remove_prefix(line.size());
    const bool cut = out.empty() && line.back() != '\n';
    // A reader that stopped inside the next message's marker line.
    if (cut && kMarker.starts_with(line)) break;
    if (line.starts_with(kMarker) && !cut) {
      messages.push_back({std::string(line.substr(kMarker.size(), line.size() - kMarker.size() - 1)), ""});
      continue;
    }
    if (messages.empty()) return std::nullopt;
    size_t quotes = line.find_first_not_of('>');
    bool quoted = quotes > 0 && quotes != std::string_view::npos && line.substr(quotes).starts_with(kMarker);
    // ...or inside a quoted marker line.
    bool cut_quoted = quotes > 0 && cut &&
                      (quotes == std::string_view::npos || kMarker.starts_with(line.substr(quotes)));
    if (quoted || cut_quoted) line.remove_prefix(1);
    messages.back().body.append(line);
  }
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
