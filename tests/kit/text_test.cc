#include "text.h"

#include <gtest/gtest.h>

namespace testkit {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string Times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The number of replacements shows where each ill-formed part ends. In the truncated row, E1 80,
// E2, F0 91 92 and F1 BF are four prefixes that could still have gone on, so each gives one
// U+FFFD. In the non-shortest row the second byte is already out of range, so each of the 8 bytes
// counts alone.
TEST(DecodeLossyTest, OneReplacementPerMaximalSubpart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string decoded;
  } cases[] = {
      {"valid text passes through", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"empty", "", ""},
      // The standard's own examples (Unicode chapter 3, U+FFFD substitution).
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", Times(8, R) + "A"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", Times(8, R) + "A"},
      {"other ill-formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       Times(5, R) + "A" + Times(2, R) + "B"},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", Times(4, R) + "A"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R},
      {"C1 overlong lead", "\xC1\xBF", Times(2, R)},
      {"lone continuation", "\x80", R},
      {"F5 to FF never lead", "\xF5\x80\xFF", Times(3, R)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Times(4, R)},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeLossy(c.bytes), c.decoded) << c.what;
    // Valid text comes back unchanged and an ill-formed part is replaced, so equality with the
    // decoded text is the same as validity.
    EXPECT_EQ(IsValidUtf8(c.bytes), c.bytes == c.decoded) << c.what;
  }
}

TEST(QuoteTest, EscapesWhatWouldBreakOrHideTheLine) {
  struct Case {
    // A std::string built with an explicit length keeps an embedded NUL, where a plain literal
    // would end.
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {std::string("l1\nl2\r\n\t\0end", 12), R"("l1\nl2\r\n\t\0end")"},
      {"\x1B[31m\x7F", R"("\u{1b}[31m\u{7f}")"},
      {"\xC2\x85|\xC2\xAD|\xE2\x80\x8B|\xE2\x80\xA8|\xE2\x80\xAE|\xEF\xBB\xBF",
       R"("\u{85}|\u{ad}|\u{200b}|\u{2028}|\u{202e}|\u{feff}")"},
      {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80 " + R,
       "\"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80 " + R + "\""},
      {"bad\xFF", "\"bad" + R + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted);
}

}  // namespace
}  // namespace testkit
