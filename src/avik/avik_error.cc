#include "avik_error.h"

#include <cstring>

namespace avik {

Error SystemError(const std::string& what, int err) {
  return Error(kExitRefused, "avik: " + what + ": " + std::strerror(err));
}

Error UsageError(std::string_view command, const std::string& why) {
  std::string who = command.empty() ? "avik" : "avik " + std::string(command);
  return Error(kExitUsage, who + ": " + why + ". Run '" + who + " --help' for more.");
}

}  // namespace avik
