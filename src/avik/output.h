#pragma once
// The two output streams. Standard error carries status tokens and diagnostics;
// standard output carries only message content and session-resume's list. Each
// call is one write, so lines from concurrent processes do not interleave.
// Error policy: a failed write to stderr is ignored, and so is one that waits
// past the bound BoundErrorWrites sets; PrintOut reports its failures.

#include <string_view>

namespace avik {

// Each line of `text` as EscapeForDisplay shows it: only printable ASCII and the
// line feeds between lines reach stderr.
void PrintErr(std::string_view text);
// From now on, waits at most `ms` for stderr to take a line, and once it took
// none, not at all until it takes one again: for a command that must end when
// told, even with a stderr nobody reads (a reader frozen with the pipe full).
void BoundErrorWrites(int ms);
// False when standard output is gone or failed (SIGPIPE is ignored, EPIPE lands here).
bool PrintOut(std::string_view text);

}  // namespace avik
