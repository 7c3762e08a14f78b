#pragma once
// The runner's command line, after the conventions of Rust's test runner.
// No errors are thrown: a malformed command line yields its reason.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct RunnerOptions {
  std::vector<std::string> filters;  // a case runs when its name contains any of them
  std::vector<std::string> skips;    // and none of these
  bool exact = false;                // filters and skips match whole names
  bool list = false;
  bool nocapture = false;
  bool help = false;
  std::optional<unsigned> test_threads;  // unset: one per processor
  std::optional<std::string> junit_path;
  std::optional<unsigned> timeout_seconds;  // unset: no limit
};

// Parses the arguments after the program name. On a malformed command line returns
// nullopt and sets `error`.
std::optional<RunnerOptions> ParseRunnerOptions(std::span<const std::string> args,
                                                std::string& error);

// The usage text for --help and for malformed options.
std::string RunnerUsage(std::string_view program);

}  // namespace testkit
