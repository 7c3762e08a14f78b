#pragma once
// Byte-level text helpers for putting message bodies into JSON, in pieces: a body
// may be 16 MiB, and escaping can make six bytes of one, so nothing here holds a
// whole encoded copy.
// Error policy: nothing here fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace avik {

// The length of the well-formed UTF-8 character at text[pos] (pos < size), with
// its code point in *code; 0 when the bytes there are no such character.
size_t DecodeUtf8At(std::string_view text, size_t pos, uint32_t* code);
// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Appends the JSON string content (without quotes) of the UTF-8 text from `pos`
// on, until `out` holds about `fill_to` bytes or the text ends; returns where it
// stopped, always between two characters. Control characters are escaped as
// JSON requires, and so are U+0085, U+2028 and U+2029, so that no line-splitting
// reader finds a line end inside the string.
size_t AppendJsonEscaped(std::string& out, std::string_view utf8, size_t pos, size_t fill_to);
// A whole text as a quoted JSON string.
std::string JsonQuoted(std::string_view utf8);

// Appends standard base64 (with padding) of the bytes from `pos` on, whole groups
// of three at a time, until `out` holds about `fill_to` bytes or the bytes end;
// returns where it stopped.
size_t AppendBase64(std::string& out, std::string_view bytes, size_t pos, size_t fill_to);
std::string Base64Encode(std::string_view bytes);

// A message body as the value of a JSON string, made in pieces: escaped text
// when the body is UTF-8, base64 under the key body_base64 otherwise.
class JsonBodyWriter {
 public:
  explicit JsonBodyWriter(std::string_view body);
  std::string_view key() const { return text_ ? "body" : "body_base64"; }
  // Appends more of the string's content until `out` holds about `fill_to`
  // bytes; true once all of it is in.
  bool Append(std::string& out, size_t fill_to);

 private:
  std::string_view body_;
  bool text_;
  size_t pos_ = 0;
};

}  // namespace avik
