// The runner's command line comes from people and CI scripts; nothing in it may
// crash the runner, and what it accepts must be what it was told.
#include <algorithm>

#include "fuzz_targets.h"
#include "runner_options.h"

namespace fuzz {

void FuzzRunnerOptions(std::string_view input) {
  std::vector<std::string> args = SplitArgs(input);
  std::string error;
  std::optional<testkit::RunnerOptions> options = testkit::ParseRunnerOptions(args, error);
  if (!options) {
    Require(!error.empty(), "a refused command line says why");
    return;
  }
  Require(options->repeat >= 1, "at least one round");
  if (options->test_threads) Require(*options->test_threads >= 1, "at least one thread");
  if (options->timeout) Require(options->timeout->count() > 0, "a time limit is positive");
  if (options->slow_timeout) Require(options->slow_timeout->count() > 0, "a slow mark is positive");
  auto given = [&](const std::string& word) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& arg) { return arg.find(word) != std::string::npos; });
  };
  for (const std::string& filter : options->filters) {
    Require(given(filter), "every filter was on the command line", filter);
  }
  for (const std::string& skip : options->skips) {
    Require(given(skip), "every skip was on the command line", skip);
  }
  if (options->junit_path) Require(given(*options->junit_path), "the JUnit path was on the command line");
  Require(!testkit::RunnerUsage("native_avik").empty(), "usage text");
}

}  // namespace fuzz
