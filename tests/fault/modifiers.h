#pragma once
// What a row may add to any fault, through the environment, so that two checks
// of one run fail together or one token is almost right:
//   AVIK_FAULT_EXIT=<n>          the concerned run ends with exit code n;
//   AVIK_FAULT_DAMAGE_START=a|b  every a and b in its output has its first
//   AVIK_FAULT_DAMAGE_END=a|b    (or last) character re-cased, or changed when it
//                                is not a letter.
// No errors: an unset or empty variable changes nothing.

#include <string>

#include "child_process.h"

namespace avik_fault {

// The text with the requested tokens damaged.
std::string Damaged(std::string text);

// The result with its tokens damaged and its exit code replaced, as requested.
testkit::RunResult Modified(testkit::RunResult result);

}  // namespace avik_fault
