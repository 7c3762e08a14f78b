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
// With as_printed, bodies stay as printed (a terminal's, whose escaped bytes
// cannot be read back); compare them with ShowOnTerminal(QuoteBody(body)).
std::optional<std::vector<TextMessage>> ReadTextOutput(std::string_view out,
                                                       bool as_printed = false);

// A body as text mode prints it: one '>' more on every line that starts, past
// its '>'s and what shows as nothing (escape sequences, control and ignorable
// characters, as poll --help lists them), with the marker.
std::string QuoteBody(std::string_view body);
// How many bytes at the start of `line` show as nothing.
size_t HiddenPrefix(std::string_view line);
// Printed text as a poll writes it to a terminal: control characters (C0 but LF
// and TAB, DEL, C1) and bytes that are no UTF-8 as \xNN.
std::string ShowOnTerminal(std::string_view printed);

// Standard base64; decoding ends at padding or any byte outside the alphabet.
std::string Base64Decode(std::string_view text);

}  // namespace storm
