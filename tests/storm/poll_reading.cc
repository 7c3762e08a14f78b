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

bool LineStartsAt(std::string_view text, size_t i) {
  return i == 0 || StartsLineAfter(text, i - 1);
}

// A well-formed UTF-8 character at text[i]: its length and code point, or 0.
size_t CharAt(std::string_view text, size_t i, uint32_t* code) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (c >= 0xF5 || len == 0 || i + len > text.size()) return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code = cp;
  return len;
}

// Unicode's default ignorable code points, as poll --help names them.
bool Ignorable(uint32_t cp) {
  return cp == 0xAD || cp == 0x34F || cp == 0x61C || (cp >= 0x115F && cp <= 0x1160) ||
         (cp >= 0x17B4 && cp <= 0x17B5) || (cp >= 0x180B && cp <= 0x180F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3164 || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// How long what starts at text[i] is when it shows as nothing (poll --help): an
// escape sequence complete in its line, another control character, an ignorable
// character; none that holds a line end. 0 otherwise.
size_t HiddenAt(std::string_view text, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0x100; };
  const unsigned c = at(i);
  if (c == 0x1b) {
    size_t k = i + 1;
    if (at(k) == '[') {
      for (++k; at(k) >= 0x20 && at(k) <= 0x3f;) ++k;
      return at(k) >= 0x40 && at(k) <= 0x7e ? k + 1 - i : 1;
    }
    if (at(k) == ']' || at(k) == 'P' || at(k) == 'X' || at(k) == '^' || at(k) == '_') {
      for (++k; k < text.size() && !StartsLineAfter(text, k); ++k) {
        if (at(k) == 0x07) return k + 1 - i;
        if (at(k) == 0x1b) return at(k + 1) == '\\' ? k + 2 - i : 1;
      }
      return 1;
    }
    while (at(k) >= 0x20 && at(k) <= 0x2f) ++k;
    return at(k) >= 0x30 && at(k) <= 0x7e ? k + 1 - i : 1;
  }
  if (c < 0x20) return c == '\t' || StartsLineAfter(text, i) ? 0 : 1;
  if (c == 0x7f) return 1;
  uint32_t cp = 0;
  size_t len = c >= 0x80 ? CharAt(text, i, &cp) : 0;
  if (len == 0 || !((cp >= 0x80 && cp <= 0x9f) || Ignorable(cp))) return 0;
  for (size_t k = i; k < i + len; ++k) {
    if (StartsLineAfter(text, k)) return 0;
  }
  return len;
}

// Where the marker would start in the line at text[i], past its '>'s and what
// shows as nothing.
size_t PastQuoteAndHidden(std::string_view text, size_t i) {
  while (i < text.size()) {
    size_t n = text[i] == '>' ? 1 : HiddenAt(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool LineStartIn(std::string_view text, size_t from) {
  for (size_t k = from; k + 1 < text.size(); ++k) {
    if (StartsLineAfter(text, k)) return true;
  }
  return false;
}

// Takes one '>' off every line of a body that starts with '>'s and hidden
// characters and then the marker. At the end of a cut output, a last line that
// starts with '>' and might still have become one ends the body: whether its
// '>' was added is not known.
std::string Unquote(std::string_view quoted, bool cut) {
  std::string body;
  body.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (LineStartsAt(quoted, i) && quoted[i] == '>') {
      std::string_view after = quoted.substr(PastQuoteAndHidden(quoted, i));
      if (after.starts_with(kMarker)) continue;
      const bool unfinished = kMarker.starts_with(after) || after[0] == '\x1b' ||
                              (after.size() < 4 && static_cast<unsigned char>(after[0]) >= 0xc2);
      if (cut && unfinished && !LineStartIn(quoted, i)) break;
    }
    body += quoted[i];
  }
  return body;
}

}  // namespace

size_t HiddenPrefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t n = HiddenAt(line, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::string QuoteBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (LineStartsAt(body, i) && body.substr(PastQuoteAndHidden(body, i)).starts_with(kMarker)) out += '>';
    out += body[i];
  }
  return out;
}

std::string ShowOnTerminal(std::string_view printed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto escape = [&](unsigned char c) { out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]}; };
  for (size_t i = 0; i < printed.size();) {
    const auto c = static_cast<unsigned char>(printed[i]);
    uint32_t cp = 0;
    size_t len = c >= 0x80 ? CharAt(printed, i, &cp) : 1;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (len == 0) {
      escape(c);
      len = 1;
    } else if (cp <= 0x9f) {
      for (size_t k = i; k < i + len; ++k) escape(static_cast<unsigned char>(printed[k]));
    } else {
      out.append(printed.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::optional<std::vector<TextMessage>> ReadTextOutput(std::string_view out, bool as_printed) {
  std::vector<TextMessage> messages;
  std::string quoted;  // the last message's body as printed
  bool cut = false;
  auto close = [&] {
    if (!messages.empty()) messages.back().body = as_printed ? quoted : Unquote(quoted, cut);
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
