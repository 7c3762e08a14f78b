#pragma once
// The runner's command line, after the conventions of Rust's test runner, with the
// options that libtest, nextest and GoogleTest users reach for.
// No errors are thrown: a malformed command line yields its reason.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

enum class ReportFormat { kPretty, kTerse, kJson };
enum class ColourChoice { kAuto, kAlways, kNever };
// What a run whose filters select no case does (nextest's --no-tests).
enum class NoTests { kWarn, kFail, kPass };

struct RunnerOptions {
  std::vector<std::string> filters;  // a case runs when its name contains any of them
  std::vector<std::string> skips;    // and none of these
  bool exact = false;                // filters and skips match whole names
  bool list = false;
  bool nocapture = false;
  bool help = false;
  std::optional<unsigned> test_threads;  // unset: one per usable processor
  std::optional<std::string> junit_path;
  std::optional<std::chrono::milliseconds> timeout;  // unset: no limit
  // A case running this long is reported as slow (and again each time as long).
  std::optional<std::chrono::milliseconds> slow_timeout;  // unset: the runner's own mark
  // How long a tool's streams may stay open after it ended before their holders leak.
  std::chrono::milliseconds leak_timeout{100};
  // --format, or terse for -q; an explicit --format wins over -q in any order.
  ReportFormat format = ReportFormat::kPretty;
  bool format_given = false;
  bool quiet = false;
  bool status_line = true;  // the live line at the bottom of a terminal
  ColourChoice colour = ColourChoice::kAuto;
  bool show_output = false;      // output and transcript of passing cases too
  bool ignored_only = false;     // --ignored: run the ignored cases only
  bool include_ignored = false;  // run ignored cases as well
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;  // implies shuffle
  bool fail_fast = false;
  unsigned repeat = 1;
  bool until_fail = false;
  unsigned retries = 0;
  bool flaky_fails = false;
  bool rerun_failed = false;
  NoTests no_tests = NoTests::kWarn;
};

// Parses the arguments after the program name. On a malformed command line returns
// nullopt and sets `error`.
std::optional<RunnerOptions> ParseRunnerOptions(std::span<const std::string> args,
                                                std::string& error);

// The --junit path `args` names, read as ParseRunnerOptions reads it (the last one
// given wins), even when the rest of the command line is malformed; nullopt for none.
std::optional<std::string> JunitPathIn(std::span<const std::string> args);

// The usage text for --help and for malformed options.
std::string RunnerUsage(std::string_view program);

}  // namespace testkit
