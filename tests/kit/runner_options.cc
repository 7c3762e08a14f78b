/*
 * Turns the runner's command line into a RunnerOptions value, or into one error message for the
 * first thing wrong with it. The table kOptions drives both parsing and help: ParseRunnerOptions()
 * splits each argument into name and value, looks the name up with Find() and calls the row's
 * handler, which checks the value and stores it. Handlers and the value helpers share one
 * convention, an empty string for success and otherwise the message to show. Rules that involve
 * two options are applied after the loop, so they hold whatever order the options came in.
 * JunitPathIn() scans the arguments by itself, without the table, and so yields a path even from a
 * command line the parser rejects.
 */
#include "runner_options.h"

#include <algorithm>
#include <charconv>

#include "duration.h"

namespace testkit {
namespace {

// Accepts the text only when all of it is one number in range: from_chars skips no leading spaces
// and takes no plus sign, and for unsigned types no minus sign either. For "12x" it stops at the
// x, so the result is false although `value` already holds 12; callers must not use `value` after
// a failure.
template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// "" when `value` is a positive number, stored in `target`; otherwise the error.
std::string Positive(std::string_view name, const std::string& value, unsigned& target,
                     std::string_view what = "a positive number") {
  // Parsed into a local so that `target` keeps its old value on an error. Zero, a negative number
  // and one too large for unsigned all get the same message.
  unsigned n = 0;
  if (!ParseNumber(value, n) || n == 0) {
    return std::string(name) + " must be " + std::string(what) + ", got '" + value + "'";
  }
  target = n;
  return "";
}

// "" when `value` is a duration, positive unless `zero_ok`, stored in `target`.
std::string Duration(std::string_view name, const std::string& value, bool zero_ok,
                     std::chrono::milliseconds& target) {
  const std::optional<std::chrono::milliseconds> parsed = ParseDuration(value);
  if (!parsed) {
    return std::string(name) + " must be a duration such as 30, 1.5, 500ms, 30s or 2m, got '" +
           value + "'";
  }
  // Tested apart from the parse so that a well-formed zero gets its own message. Of the options
  // here, --leak-timeout alone allows zero.
  if (!zero_ok && parsed->count() == 0) {
    return std::string(name) + " must be a positive duration, got '" + value + "'";
  }
  target = *parsed;
  return "";
}

// For limits that may be absent: `target` is set only on success and never to zero, so an empty
// optional keeps meaning that no value was given.
std::string OptionalDuration(std::string_view name, const std::string& value,
                             std::optional<std::chrono::milliseconds>& target) {
  std::chrono::milliseconds parsed{};
  std::string error = Duration(name, value, false, parsed);
  if (error.empty()) target = parsed;
  return error;
}

// Pairs the spelling accepted on the command line with the enumerator it selects, for OneOf().
template <class Choice>
struct Named {
  std::string_view name;
  Choice choice;
};

// Matches `value` exactly, case included, and stores the choice. The array's size is deduced, so a
// new row needs no other change. The names are gathered during the same search, so on a miss the
// message lists all of them, as in "--no-tests must be one of warn|fail|pass, got 'x'".
template <class Choice, size_t N>
std::string OneOf(std::string_view option, const std::string& value,
                  const Named<Choice> (&choices)[N], Choice& target) {
  std::string names;
  for (const Named<Choice>& c : choices) {
    if (c.name == value) {
      target = c.choice;
      return "";
    }
    names += (names.empty() ? "" : "|") + std::string(c.name);
  }
  // Appended, not a chain of +: g++ 12 sees the chain's temporaries out of bounds
  // (-Warray-bounds, a false positive) once the headers come precompiled.
  std::string message(option);
  message.append(" must be one of ").append(names).append(", got '").append(value).append("'");
  return message;
}

using Handler = std::string (*)(const std::string& value, RunnerOptions& options);

// One row per option: its names, its value's placeholder ("" for a flag), its help
// and what it does. The usage text is printed from this table.
struct Option {
  std::string_view name;
  std::string_view short_name;
  // Also decides the syntax: when this is not empty the parser demands a value, and when it is
  // empty it refuses one.
  std::string_view value;
  std::string_view help;
  // Returns "" or the error that ends parsing. A flag's handler is passed an empty string.
  Handler apply;
};

// Rows appear in the help in this order. The handlers capture nothing, which lets them convert to
// plain function pointers. The flags' one-line form uses the comma operator: it makes the
// assignment first, then returns the empty string that means success. A repeated option runs its
// handler again, so --skip adds up while a later --format replaces an earlier one.
const Option kOptions[] = {
    {"--exact", "", "", "filters and --skip match whole case names only",
     [](const std::string&, RunnerOptions& o) { return o.exact = true, std::string(); }},
    {"--skip", "", "<text>", "skip cases whose name contains <text>; may be repeated",
     [](const std::string& v, RunnerOptions& o) { return o.skips.push_back(v), std::string(); }},
    {"--ignored", "", "", "run only the cases marked ignored",
     [](const std::string&, RunnerOptions& o) { return o.ignored_only = true, std::string(); }},
    {"--include-ignored", "", "", "run the cases marked ignored as well",
     [](const std::string&, RunnerOptions& o) { return o.include_ignored = true, std::string(); }},
    {"--list", "", "", "print the selected cases and run nothing",
     [](const std::string&, RunnerOptions& o) { return o.list = true, std::string(); }},
    {"--test-threads", "", "<n>", "run up to <n> cases at once (default: one per usable processor)",
     [](const std::string& v, RunnerOptions& o) {
       unsigned n = 0;
       std::string error = Positive("--test-threads", v, n);
       if (error.empty()) o.test_threads = n;
       return error;
     }},
    {"--shuffle", "", "", "run in a random order, printing the seed",
     [](const std::string&, RunnerOptions& o) { return o.shuffle = true, std::string(); }},
    {"--shuffle-seed", "", "<n>", "run in the random order of seed <n>",
     [](const std::string& v, RunnerOptions& o) {
       std::uint64_t seed = 0;
       if (!ParseNumber(v, seed)) return "--shuffle-seed must be a number, got '" + v + "'";
       o.shuffle_seed = seed;
       return std::string();
     }},
    {"--timeout", "", "<time>", "fail a case still running after <time> (30, 1.5, 2m) and kill it",
     [](const std::string& v, RunnerOptions& o) { return OptionalDuration("--timeout", v, o.timeout); }},
    {"--slow-timeout", "", "<time>", "report a case running longer than <time> as slow (60s)",
     [](const std::string& v, RunnerOptions& o) {
       return OptionalDuration("--slow-timeout", v, o.slow_timeout);
     }},
    {"--leak-timeout", "", "<time>",
     "output still held this long after its tool ended leaks (100ms; or 2s)",
     [](const std::string& v, RunnerOptions& o) {
       return Duration("--leak-timeout", v, true, o.leak_timeout);
     }},
    {"--fail-fast", "", "", "start no case after the first failure",
     [](const std::string&, RunnerOptions& o) { return o.fail_fast = true, std::string(); }},
    {"--repeat", "", "<n>", "run the selection <n> times, counting rounds per case",
     [](const std::string& v, RunnerOptions& o) { return Positive("--repeat", v, o.repeat); }},
    {"--until-fail", "", "", "with --repeat: stop after the first round with a failure",
     [](const std::string&, RunnerOptions& o) { return o.until_fail = true, std::string(); }},
    {"--retries", "", "<n>", "run a failed case up to <n> more times; a later pass is FLAKY",
     [](const std::string& v, RunnerOptions& o) {
       // Zero is accepted here, unlike for --repeat. The number is parsed straight into the
       // options, which is harmless on failure because the parser then discards them all.
       if (!ParseNumber(v, o.retries)) return "--retries must be a number, got '" + v + "'";
       return std::string();
     }},
    {"--flaky-fails", "", "", "with --retries: a FLAKY case fails the run",
     [](const std::string&, RunnerOptions& o) { return o.flaky_fails = true, std::string(); }},
    {"--rerun-failed", "", "", "run only what failed or did not run last time (<program>.last-run)",
     [](const std::string&, RunnerOptions& o) { return o.rerun_failed = true, std::string(); }},
    {"--no-tests", "", "<what>",
     "if the filters select no case: warn (default), fail (exit 4) or pass",
     [](const std::string& v, RunnerOptions& o) {
       static const Named<NoTests> kChoices[] = {
           {"warn", NoTests::kWarn}, {"fail", NoTests::kFail}, {"pass", NoTests::kPass}};
       return OneOf("--no-tests", v, kChoices, o.no_tests);
     }},
    {"--format", "", "<fmt>", "pretty (default), terse (a character per case) or json",
     [](const std::string& v, RunnerOptions& o) {
       static const Named<ReportFormat> kFormats[] = {{"pretty", ReportFormat::kPretty},
                                                      {"terse", ReportFormat::kTerse},
                                                      {"json", ReportFormat::kJson}};
       // Remembered apart from the format itself, so that an explicit "--format pretty" can be
       // told from the default when --quiet is resolved after the loop.
       o.format_given = true;
       return OneOf("--format", v, kFormats, o.format);
     }},
    {"--quiet", "-q", "", "--format terse, unless --format is given",
     [](const std::string&, RunnerOptions& o) { return o.quiet = true, std::string(); }},
    {"--color", "", "<when>", "auto (default; NO_COLOR, CLICOLOR, CLICOLOR_FORCE), always or never",
     [](const std::string& v, RunnerOptions& o) {
       static const Named<ColourChoice> kChoices[] = {{"auto", ColourChoice::kAuto},
                                                      {"always", ColourChoice::kAlways},
                                                      {"never", ColourChoice::kNever}};
       return OneOf("--color", v, kChoices, o.colour);
     }},
    {"--no-status-line", "", "", "no live status line at the bottom of a terminal",
     [](const std::string&, RunnerOptions& o) { return o.status_line = false, std::string(); }},
    {"--nocapture", "", "", "print what a case writes at once",
     [](const std::string&, RunnerOptions& o) { return o.nocapture = true, std::string(); }},
    {"--show-output", "", "", "show output and transcripts of passing cases too",
     [](const std::string&, RunnerOptions& o) { return o.show_output = true, std::string(); }},
    {"--junit", "", "<path>", "also write JUnit XML to <path> (default: $XML_OUTPUT_FILE)",
     [](const std::string& v, RunnerOptions& o) {
       if (v.empty()) return std::string("--junit needs a file path");
       o.junit_path = v;
       return std::string();
     }},
    {"--help", "-h", "", "print this help",
     [](const std::string&, RunnerOptions& o) { return o.help = true, std::string(); }},
};

// Names must match in full, with no abbreviations and no bundled short flags: "-qh" is unknown.
// The result points into the static table and stays valid; nullptr means no such option. The check
// for an empty short name keeps an empty `name` from matching the rows that have none.
const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name || (!o.short_name.empty() && o.short_name == name)) return &o;
  }
  return nullptr;
}

}  // namespace

// `args` must not include the program name, which would be taken for a filter. On nullopt `error`
// holds the message. Parsing stops at the first error, so later mistakes go unreported.
std::optional<RunnerOptions> ParseRunnerOptions(std::span<const std::string> args,
                                                std::string& error) {
  RunnerOptions options;
  bool only_filters = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as filters, as does everything after "--", even text
    // that looks like an option.
    if (only_filters || arg.empty() || arg[0] != '-' || arg == "-") {
      options.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_filters = true;
      continue;
    }
    // Split at the first '=' only, so "--skip=a=b" gives the value "a=b". Without one, find()
    // returns npos and substr() takes the whole argument as the name.
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::string value;
    const Option* option = Find(name);
    if (option == nullptr) {
      error = "unknown option '" + name + "'";
      return std::nullopt;
    }
    if (!option->value.empty()) {
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Advancing `i` consumes the value, so the loop does not read it again as a filter or an
        // option.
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
    } else if (eq != std::string::npos) {
      error = name + " takes no value";
      return std::nullopt;
    }
    // A success overwrites `error` with the empty string.
    error = option->apply(value, options);
    if (!error.empty()) return std::nullopt;
  }
  if (options.ignored_only && options.include_ignored) {
    error = "--ignored and --include-ignored cannot be given together";
    return std::nullopt;
  }
  // A seed alone is enough to ask for a random order.
  if (options.shuffle_seed) options.shuffle = true;
  if (options.quiet && !options.format_given) options.format = ReportFormat::kTerse;
  return options;
}

// Follows the parser's rules for --junit: both spellings, nothing after "--", and the last usable
// path wins. Empty values and values starting with "--" are passed over rather than reported, so
// an earlier good path survives them. Gives nullopt when no usable path is found.
std::optional<std::string> JunitPathIn(std::span<const std::string> args) {
  std::optional<std::string> path;
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    std::string value;
    if (args[i].starts_with("--junit=")) {
      // 8 is the length of "--junit=".
      value = args[i].substr(8);
    } else if (args[i] == "--junit" && i + 1 < args.size()) {
      value = args[++i];
    } else {
      continue;
    }
    if (!value.empty() && !value.starts_with("--")) path = value;
  }
  return path;
}

// Builds the whole help text as a string and leaves the printing to the caller.
std::string RunnerUsage(std::string_view program) {
  std::string usage = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
  usage += "Runs every case whose name contains any of the FILTERS (all when none is given).\n\n";
  usage += "Options:\n";
  for (const Option& o : kOptions) {
    // Four spaces stand in for a missing short name, the width of "-q, ", so the long names line
    // up.
    std::string left = o.short_name.empty() ? "    " : std::string(o.short_name) + ", ";
    left += std::string(o.name);
    if (!o.value.empty()) left += " " + std::string(o.value);
    // Pads the left column to 28 characters, with at least one space before the help.
    // "--leak-timeout <time>" with its indent takes 25 and gets 3 spaces; an entry of 28 or more
    // would push its own help to the right instead of being cut.
    left.resize(std::max<size_t>(left.size() + 1, 28), ' ');
    usage += "  " + left + std::string(o.help) + "\n";
  }
  // The raw string begins with a newline, which leaves a blank line after the option table.
  usage += R"(
Sharding: GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX (or TEST_*) run every total-th selected case
starting at index. Each tool process runs in a process group of its own; a case that
leaves one running fails. SIGINT, SIGTERM or SIGHUP stop the run with a report; signals
within a second of the first are the same stop, and one at least a second later ends the
run at once (its processes and homes go too). Exit status (the suite's own): 0 when every
selected case passed, 1 when any failed, 2 for bad options or a --junit path that cannot be
written, 3 when the report could not be written after the run, 4 when no case was selected
under --no-tests=fail, 128 + N after signal N.
)";
  return usage;
}

}  // namespace testkit
