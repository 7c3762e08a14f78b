/*
 * Takes the three variables from the process environment into an Environment value; one set to an
 * empty string comes out as unset.
 */
#include "environment.h"

#include <cstdlib>

namespace avik {
namespace {

std::optional<std::string> NonEmpty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

Environment Environment::FromProcess() {
  return Environment{NonEmpty("QVT_HOME"), NonEmpty("HOME"), NonEmpty("AVIK_SESSION_ID")};
}

}  // namespace avik
