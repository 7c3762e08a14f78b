#pragma once
// Reading a poll's output back as a program would: the text framing (a marker
// line, then the body, with one '>' taken off quoted marker lines) and base64
// bodies of --json. Output may stop anywhere, where a reader stopped reading.
// No errors are thrown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storm {

inline constexpr std::string_view kMarker = "__REPLY_TO__:";

struct TextMessage {
  std::string sender;
  std::string body;
};

// The messages of a text output; nullopt when it does not start with a marker
// line. A reader that stopped inside a marker line (the next message's, or a
// quoted one in a body) leaves the last message's body as far as it is certain.
std::optional<std::vector<TextMessage>> ReadTextOutput(std::string_view out);

// Standard base64; decoding ends at padding or any byte outside the alphabet.
std::string Base64Decode(std::string_view text);

}  // namespace storm
