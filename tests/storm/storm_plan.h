#pragma once
// What a storm round is: a list of steps, one line of words each, drawn from a
// seed and replayable from its text; what a round found; and the reduction of a
// failing list to a shorter one that still fails the same way.
// No errors are thrown here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace storm {

struct Failure {
  std::string invariant;  // the promise that broke, e.g. "loss"
  std::string detail;     // the message or case involved
};

using Steps = std::vector<std::string>;
using RoundFn = std::function<std::optional<Failure>(const Steps&)>;

// Kinds of reader, file or option a storm draws, and the ones left out.
struct Knobs {
  std::set<std::string> left_out;
  bool Allows(const std::string& kind) const { return left_out.count(kind) == 0; }
};

// Removes chunks of steps, then single steps, while `round` still fails with the
// same invariant, until no removal does or `budget` is spent.
Steps Reduce(const Steps& steps, const std::string& invariant, const RoundFn& round,
             std::chrono::seconds budget);

std::string JoinSteps(const Steps& steps);
Steps SplitSteps(const std::string& text);
std::vector<std::string> Words(const std::string& step);

}  // namespace storm
