/*
 * Gives the fuzz targets their shared helpers: failing with a named invariant, looking a target up
 * by name, and cutting one input into arguments.
 */
#include "fuzz_targets.h"

namespace fuzz {

void Require(bool holds, std::string_view invariant, std::string_view detail) {
  if (holds) return;
  std::string what(invariant);
  if (!detail.empty()) what.append(": ").append(detail);
  throw FuzzFailure(what);
}

const Target* FindTarget(std::string_view name) {
  for (const Target& target : kTargets) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

std::vector<std::string> SplitArgs(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  size_t start = 0;
  while (true) {
    size_t nul = input.find('\0', start);
    // Without another NUL the count is npos and takes the rest, so "a\0" gives "a" and an empty
    // last argument.
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return args;
    start = nul + 1;
  }
}

}  // namespace fuzz
