#pragma once
// The real avik behind the stand-in, and the ways of handing its results on.
// Errors: testkit::RunError, for a tool that cannot be started or waited for.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace avik_fault {

// Replaces this process with the real tool, arguments as given, environment and
// standard streams unchanged. Returns only by throwing.
[[noreturn]] void ExecReal(const std::vector<std::string>& args);

// The real tool as a child with this process's stdin, both streams captured whole.
testkit::RunResult RunReal(std::vector<std::string> args);

// The real tool as a child fed `input` on stdin instead.
testkit::RunResult RunRealWithInput(std::vector<std::string> args, std::string input);

// The real tool as a child with this process's stdin; every line of its stdout
// (with its line feed, if it has one) goes to `on_line` the moment it is read.
// The result carries the whole stderr and an empty stdout.
testkit::RunResult StreamReal(std::vector<std::string> args,
                              const std::function<void(std::string_view)>& on_line);

// This process's stdin, read to its end; descriptor 0 stays open, so no pipe
// made later takes it.
std::string ReadStdin();

// Writes every byte to one of this process's descriptors; a reader that is gone
// is not an error.
void Emit(int fd, std::string_view bytes);

// Ends this process the way `status` describes: its exit code, or death by its
// signal.
[[noreturn]] void EndAs(const testkit::ExitStatus& status);

}  // namespace avik_fault
