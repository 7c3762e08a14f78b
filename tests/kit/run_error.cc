/*
 * Joins the failed step, strerror's text and the number into one error, returned rather than
 * thrown.
 */
#include "run_error.h"

#include <cstring>

namespace testkit {

RunError ErrnoError(const std::string& what, int err) {
  return RunError(what + ": " + std::strerror(err) + " (errno " + std::to_string(err) + ")");
}

}  // namespace testkit
