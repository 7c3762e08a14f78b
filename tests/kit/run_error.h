#pragma once
// Error policy of the process and file layer: every refusal by the operating system
// is thrown as RunError, whose what() carries the failed step and the OS's own
// description, e.g. "cannot start /x/avik: No such file or directory (errno 2)".

#include <stdexcept>
#include <string>

namespace testkit {

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a RunError from errno as left by the failed call `what`.
RunError ErrnoError(const std::string& what, int err);

}  // namespace testkit
