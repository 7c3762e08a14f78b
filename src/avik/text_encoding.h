#pragma once
// Byte-level text helpers for putting message bodies into JSON.

#include <string>
#include <string_view>

namespace avik {

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace avik
