/*
 * Turns command-line text into whole milliseconds, and milliseconds back into seconds text.
 * ParseDuration first tries the text as one bare number, then starts over and sums number-and-unit
 * pairs. On success TakeNumber and TakeUnit cut what they read off the front of the caller's view,
 * so the loop ends when nothing is left. Values travel as integer thousandths, with no floating
 * point.
 */
#include "duration.h"

#include <cctype>
#include <cstdint>

namespace testkit {
namespace {

using Millis = std::chrono::milliseconds;

constexpr std::int64_t kMaxMillis = (std::int64_t{1} << 32) * 1000;

struct Unit {
  std::string_view name;
  std::int64_t millis;
};
// Longest first, so "ms" is not read as "m" followed by junk.
constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};

bool Digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Reads "12" or "12.5" from the front of `text` as thousandths of one unit.
std::optional<std::int64_t> TakeNumber(std::string_view& text) {
  std::int64_t whole = 0;
  size_t i = 0;
  for (; i < text.size() && Digit(text[i]); ++i) {
    whole = whole * 10 + (text[i] - '0');
    // Checked at each digit, so neither the next step nor the final multiplication by 1000 can
    // overflow.
    if (whole > kMaxMillis) return std::nullopt;
  }
  const bool has_whole = i > 0;
  std::int64_t thousandths = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t first = i;
    std::int64_t scale = 100;
    // The scale goes 100, 10, 1, 0, so digits past the third are read but add nothing: "1.2345"
    // gives 1234.
    for (; i < text.size() && Digit(text[i]); ++i, scale /= 10) thousandths += (text[i] - '0') * scale;
    if (i == first) return std::nullopt;
  } else if (!has_whole) {
    return std::nullopt;
  }
  text.remove_prefix(i);
  return whole * 1000 + thousandths;
}

std::optional<std::int64_t> TakeUnit(std::string_view& text) {
  for (const Unit& unit : kUnits) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      return unit.millis;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Millis> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::int64_t> bare;
  std::string_view rest = text;
  if (std::optional<std::int64_t> n = TakeNumber(rest); n && rest.empty()) {
    bare = *n;  // thousandths of a second
  }
  std::int64_t total = 0;
  if (bare) {
    total = *bare;
  } else {
    rest = text;
    while (!rest.empty()) {
      std::optional<std::int64_t> n = TakeNumber(rest);
      std::optional<std::int64_t> unit = n ? TakeUnit(rest) : std::nullopt;
      // Bounds the number before it is multiplied: for "h" the limit is 4294967296000000 / 3600000
      // = 1193046471 thousandths.
      if (!unit || *n > kMaxMillis * 1000 / *unit) return std::nullopt;
      // Thousandths of the unit, in milliseconds, kept exact for "1.5s" and "0.5ms" alike.
      total += *n * *unit / 1000;
      if (total > kMaxMillis) return std::nullopt;
      // Skips one space only when more text follows; the space left in "1m " makes the next
      // TakeNumber fail.
      if (rest.starts_with(' ') && rest.size() > 1) rest.remove_prefix(1);
    }
  }
  if (total > kMaxMillis) return std::nullopt;
  return Millis(total);
}

std::string FormatLimit(Millis limit) {
  const std::int64_t ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (const std::int64_t rest = ms % 1000; rest != 0) {
    // Adding 1000 keeps leading zeros: 1 becomes "1001", then "001", while 250 ends as "25".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace testkit
