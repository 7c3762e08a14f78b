#include "runner_options.h"

#include <charconv>

namespace testkit {
namespace {

bool ParsePositive(std::string_view text, unsigned& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value > 0;
}

// Applies one option with its value (empty for a flag). Returns an error, or "".
std::string Apply(std::string_view name, const std::string& value, RunnerOptions& options) {
  if (name == "--skip") {
    options.skips.push_back(value);
  } else if (name == "--test-threads") {
    unsigned n = 0;
    if (!ParsePositive(value, n))
      return "--test-threads must be a positive number, got '" + value + "'";
    options.test_threads = n;
  } else if (name == "--timeout") {
    unsigned n = 0;
    if (!ParsePositive(value, n))
      return "--timeout must be a positive number of seconds, got '" + value + "'";
    options.timeout_seconds = n;
  } else if (name == "--junit") {
    if (value.empty()) return "--junit needs a file path";
    options.junit_path = value;
  } else if (name == "--exact") {
    options.exact = true;
  } else if (name == "--list") {
    options.list = true;
  } else if (name == "--nocapture") {
    options.nocapture = true;
  } else if (name == "--help" || name == "-h") {
    options.help = true;
  }
  return "";
}

bool TakesValue(std::string_view name) {
  return name == "--skip" || name == "--test-threads" || name == "--timeout" || name == "--junit";
}

bool IsFlag(std::string_view name) {
  return name == "--exact" || name == "--list" || name == "--nocapture" || name == "--help" ||
         name == "-h";
}

}  // namespace

std::optional<RunnerOptions> ParseRunnerOptions(std::span<const std::string> args,
                                                std::string& error) {
  RunnerOptions options;
  bool only_filters = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_filters || arg.empty() || arg[0] != '-' || arg == "-") {
      options.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::string value;
    if (TakesValue(name)) {
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        error = name + " needs a value";
        return std::nullopt;
      }
      // Most likely a forgotten value: `--junit --list` must not write a file
      // named "--list".
      if (value.starts_with("--")) {
        error = name + " needs a value, got the option '" + value + "'";
        return std::nullopt;
      }
    } else if (!IsFlag(name)) {
      error = "unknown option '" + name + "'";
      return std::nullopt;
    } else if (eq != std::string::npos) {
      error = name + " takes no value";
      return std::nullopt;
    }
    error = Apply(name, value, options);
    if (!error.empty()) return std::nullopt;
  }
  return options;
}

std::string RunnerUsage(std::string_view program) {
  std::string usage = "Usage: ";
  usage += program;
  usage += R"( [OPTIONS] [FILTERS...]

Runs every case whose name contains any of the FILTERS (all cases when none is given).

Options:
      --exact             filters and --skip match whole case names only
      --skip <text>       skip cases whose name contains <text>; may be repeated
      --list              print the selected cases as '<name>: test' and run nothing
      --test-threads <n>  run up to <n> cases at once (default: one per usable processor);
                          1 runs them one after another in table order
      --nocapture         print what a case writes at once instead of with its failure
      --timeout <secs>    fail a case still running after <secs> seconds and kill its
                          process groups (default: no limit)
      --junit <path>      also write the results as JUnit XML to <path>
                          (default: $XML_OUTPUT_FILE when set)
  -h, --help              print this help

Sharding: GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX or TEST_TOTAL_SHARDS/TEST_SHARD_INDEX
run every total-th selected case starting at index.
Every tool process runs in a process group of its own; a case that leaves one
running fails. SIGINT, SIGTERM or SIGHUP stop the run: running cases are killed
and reported as interrupted, then the summary and the JUnit report are written;
a second signal ends the run at once.
Exit status: 0 when every selected case passed, 1 when any failed, 2 for bad
options or an unwritable --junit path, 128 + N after signal N.
)";
  return usage;
}

}  // namespace testkit
