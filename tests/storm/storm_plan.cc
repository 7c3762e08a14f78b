/*
 * Shrinks a failing step list by running shorter candidates, and converts lists to and from text,
 * one step per line. Reduce hands each candidate to the caller's round and keeps it only when the
 * same invariant fails. JoinSteps output can go back through SplitSteps, which drops blank and #
 * lines.
 */
#include "storm_plan.h"

#include <sstream>

#include "storm_process.h"

namespace storm {

Steps Reduce(const Steps& steps, const std::string& invariant, const RoundFn& round,
             std::chrono::seconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  Steps best = steps;
  // ddmin's complement step: drop one of n chunks; on success keep the granularity.
  for (size_t chunks = 2; chunks <= best.size() * 2 && best.size() > 1;) {
    bool shrunk = false;
    // Rounding up leaves a shorter last chunk: 10 steps in 4 chunks give size 3, so chunks of 3,
    // 3, 3 and 1.
    size_t size = (best.size() + chunks - 1) / chunks;
    for (size_t start = 0; start < best.size(); start += size) {
      if (std::chrono::steady_clock::now() >= deadline || Interrupted()) return best;
      Steps trial(best.begin(), best.begin() + start);
      trial.insert(trial.end(), best.begin() + std::min(best.size(), start + size), best.end());
      std::optional<Failure> failure = round(trial);
      if (failure && failure->invariant == invariant) {
        best = std::move(trial);
        shrunk = true;
        break;
      }
    }
    if (shrunk) {
      chunks = std::max<size_t>(2, chunks - 1);
    } else if (size == 1) {
      // Each single step was tried and none could go, so finer chunks cannot help.
      break;
    } else {
      chunks *= 2;
    }
  }
  return best;
}

std::string JoinSteps(const Steps& steps) {
  std::string text;
  for (const std::string& step : steps) text += step + "\n";
  return text;
}

Steps SplitSteps(const std::string& text) {
  Steps steps;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') steps.push_back(line);
  }
  return steps;
}

std::vector<std::string> Words(const std::string& step) {
  std::vector<std::string> words;
  std::istringstream in(step);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace storm
