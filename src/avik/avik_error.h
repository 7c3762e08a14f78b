#pragma once
// The tool's error type and exit codes.
//
// Error policy of the library: any refusal or failure that ends a command is thrown
// as avik::Error carrying the exit code and one line of text for standard error.
// The command dispatcher (cli.cc) is the only place that catches it and prints it.
// Functions whose names start with Try report failure through their result instead.

#include <stdexcept>
#include <string>
#include <string_view>

namespace avik {

// 0: the command did what was asked.
inline constexpr int kExitOk = 0;
// 1: an operational refusal (NO_PERCH, NO_MESSAGES, unresolvable caller, empty or
// oversized body, an I/O failure).
inline constexpr int kExitRefused = 1;
// 2: a usage error: unknown command, missing argument, or a malformed id.
inline constexpr int kExitUsage = 2;

// `text` with every byte that could move a terminal's cursor or be read as
// something else (control bytes, DEL, bytes >= 0x80) written as \xNN. Every
// Error's message goes through it, so ids, paths and file contents named in a
// diagnostic reach the terminal as plain text.
std::string EscapeForDisplay(std::string_view text);

class Error : public std::runtime_error {
 public:
  Error(int exit_code, const std::string& message)
      : std::runtime_error(EscapeForDisplay(message)), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }
  // The line without its leading "avik: ", to be quoted inside another line
  // that names its command already.
  std::string reason() const;

 private:
  int exit_code_;
};

// An Error with exit code 1 for a failed system call: "avik: <what>: <strerror>".
Error SystemError(const std::string& what, int err);

// An Error with exit code 2 for a command line that cannot be run, one line
// ending with where to read more: "avik <command>: <why>. Run 'avik <command>
// --help' for more." An empty `command` names avik itself.
Error UsageError(std::string_view command, const std::string& why);

}  // namespace avik
