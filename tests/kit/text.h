#pragma once
// Text forms used when judging and reporting captured bytes. No errors.

#include <string>
#include <string_view>

namespace testkit {

// Decodes UTF-8, replacing each maximal ill-formed subpart with one U+FFFD.
std::string DecodeLossy(std::string_view bytes);

bool IsValidUtf8(std::string_view bytes);

// The one-line quoted form of a text: enclosed in double quotes; '"' and '\'
// escaped with a backslash; \n, \r, \t and \0 for line feed, carriage return, tab
// and NUL; any other non-printable character as \u{hex} in lower case.
std::string Quote(std::string_view text);

// Multi-line text as it may be printed on a terminal: line feeds and tabs stay,
// every other character that Quote() escapes is escaped the same way, so bytes
// from a tool cannot move the cursor or recolour the screen.
std::string EscapeForTerminal(std::string_view text);

// One line of the runner's own, "<kind>: <text>\n", with `text` escaped for a
// terminal: it may name option values, variables and paths that anyone could set.
std::string Diagnostic(std::string_view kind, std::string_view text);

}  // namespace testkit
