#include "avik_error.h"

#include <cstring>

namespace avik {

Error SystemError(const std::string& what, int err) {
  return Error(kExitRefused, "avik: " + what + ": " + std::strerror(err));
}

}  // namespace avik
