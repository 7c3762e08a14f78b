/*
 * Feeds argument lists straight to the option parser and checks the options it yields, the exact
 * wording of its errors and the usage text; no case is run. A helper turns a braced list into the
 * parser's input, and most checks are rows of a table: a command line paired with a predicate on
 * the parsed options, or with the error it must give. The help test is separate and holds its own
 * list of option names, so a new option needs an entry there as well as its rows in the tables.
 */
#include "runner_options.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testkit {
namespace {

// Takes the vector by value so that a test can pass a braced list of literals; it outlives the
// call, as the parser only gets a span over it. With a null `error` the reason goes to a local and
// is dropped.
std::optional<RunnerOptions> Parse(std::vector<std::string> args, std::string* error = nullptr) {
  std::string ignored;
  return ParseRunnerOptions(args, error ? *error : ignored);
}

TEST(RunnerOptionsTest, ParsesFiltersFlagsAndValuesInBothForms) {
  // Filters may stand between options. "poll" is a filter because --test-threads=3 already carries
  // its value, while "a" belongs to the bare --skip before it.
  std::optional<RunnerOptions> o =
      Parse({"native_list", "--exact", "--skip", "a", "--skip=b", "--test-threads=3", "poll",
             "--nocapture", "--timeout", "30", "--junit=out.xml", "--list"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->filters, (std::vector<std::string>{"native_list", "poll"}));
  EXPECT_EQ(o->skips, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o->exact && o->nocapture && o->list && !o->help);
  EXPECT_EQ(o->test_threads, 3u);
  // A bare number counts as seconds. The field holds milliseconds, and chrono converts before
  // comparing, so 30 s equals 30000 ms.
  EXPECT_EQ(o->timeout, std::chrono::seconds(30));
  EXPECT_EQ(o->junit_path, "out.xml");

  o = Parse({});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->filters.empty());
  // An option that was not given stays unset rather than zero, so the runner can tell "no limit"
  // from a limit.
  EXPECT_FALSE(o->test_threads || o->timeout || o->junit_path || o->exact || o->list);

  // After a bare "--" the rest are filters even when they look like options: "--exact" lands in
  // `filters` and the flag stays false.
  o = Parse({"--test-threads", "1", "--", "--exact"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->test_threads, 1u);
  EXPECT_EQ(o->filters, (std::vector<std::string>{"--exact"}));
  EXPECT_FALSE(o->exact);

  EXPECT_TRUE(Parse({"-h"})->help);
  EXPECT_TRUE(Parse({"--help"})->help);
}

TEST(RunnerOptionsTest, ParsesTheOptionsOfOtherRunnersUsers) {
  // The predicates are plain function pointers, which a lambda converts to only while it captures
  // nothing, so a row can look only at the options it is handed. The seed row uses 2^64 - 1, the
  // largest value the field can hold.
  struct Case {
    std::vector<std::string> args;
    bool (*holds)(const RunnerOptions&);
  } cases[] = {
      {{"--format", "json"},
       [](const RunnerOptions& o) { return o.format == ReportFormat::kJson; }},
      {{"--format=terse"}, [](const RunnerOptions& o) { return o.format == ReportFormat::kTerse; }},
      {{"-q"}, [](const RunnerOptions& o) { return o.format == ReportFormat::kTerse; }},
      {{"--quiet"}, [](const RunnerOptions& o) { return o.format == ReportFormat::kTerse; }},
      // An explicit --format wins over -q, before or after it.
      {{"--format", "json", "-q"},
       [](const RunnerOptions& o) { return o.format == ReportFormat::kJson; }},
      {{"-q", "--format=pretty"},
       [](const RunnerOptions& o) { return o.format == ReportFormat::kPretty; }},
      {{"--timeout", "1.5", "--slow-timeout", "2m", "--leak-timeout", "0"},
       [](const RunnerOptions& o) {
         using std::chrono::milliseconds;
         // Fractions and units are turned into milliseconds: 1.5 gives 1500 and 2m gives 2 * 60 *
         // 1000 = 120000. Zero is a valid leak time-out, whereas --timeout 0 is refused.
         return o.timeout == milliseconds(1500) && o.slow_timeout == milliseconds(120'000) &&
                o.leak_timeout == milliseconds(0);
       }},
      {{"--no-status-line"}, [](const RunnerOptions& o) { return !o.status_line; }},
      {{},
       [](const RunnerOptions& o) {
         return o.format == ReportFormat::kPretty && o.colour == ColourChoice::kAuto &&
                o.repeat == 1 && o.retries == 0 && !o.shuffle;
       }},
      {{"--color", "never"},
       [](const RunnerOptions& o) { return o.colour == ColourChoice::kNever; }},
      {{"--color=always"},
       [](const RunnerOptions& o) { return o.colour == ColourChoice::kAlways; }},
      {{"--show-output"}, [](const RunnerOptions& o) { return o.show_output; }},
      {{"--ignored"}, [](const RunnerOptions& o) { return o.ignored_only && !o.include_ignored; }},
      {{"--include-ignored"}, [](const RunnerOptions& o) { return o.include_ignored; }},
      {{"--shuffle"}, [](const RunnerOptions& o) { return o.shuffle && !o.shuffle_seed; }},
      {{"--shuffle-seed", "18446744073709551615"},
       [](const RunnerOptions& o) { return o.shuffle && o.shuffle_seed == 18446744073709551615u; }},
      {{"--fail-fast"}, [](const RunnerOptions& o) { return o.fail_fast; }},
      {{"--repeat", "5", "--until-fail"},
       [](const RunnerOptions& o) { return o.repeat == 5 && o.until_fail; }},
      {{"--retries=0"}, [](const RunnerOptions& o) { return o.retries == 0; }},
      {{"--retries", "2", "--flaky-fails"},
       [](const RunnerOptions& o) { return o.retries == 2 && o.flaky_fails; }},
      {{"--rerun-failed"}, [](const RunnerOptions& o) { return o.rerun_failed; }},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<RunnerOptions> o = Parse(c.args, &error);
    // The assertion comes before the dereference, since a refused row has no options to read. It
    // ends the test at that row; a predicate that fails lets the later rows run.
    ASSERT_TRUE(o) << testing::PrintToString(c.args) << ": " << error;
    EXPECT_TRUE(c.holds(*o)) << testing::PrintToString(c.args);
  }
}

TEST(RunnerOptionsTest, HelpNamesEveryOptionOnOneScreen) {
  const std::string usage = RunnerUsage("native_avik");
  // The names are searched as plain text. The two with a short form are looked up with their
  // comma, so the order "-q, --quiet" is fixed too.
  for (const char* name :
       {"--exact",        "--skip",       "--ignored",      "--include-ignored", "--list",
        "--test-threads", "--shuffle",    "--shuffle-seed", "--timeout",         "--fail-fast",
        "--repeat",       "--until-fail", "--retries",      "--flaky-fails",     "--rerun-failed",
        "--format",       "-q, --quiet",  "--color",        "--nocapture",       "--show-output",
        "--junit",        "-h, --help",   "--no-tests",     "--slow-timeout",    "--leak-timeout",
        "--no-status-line"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  size_t lines = 0;
  // The ++at steps past the newline just found; without it the search would find the same one
  // forever.
  for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, 40u) << usage;
  size_t widest = 0;
  // Measures each line up to its newline, in bytes: "a\nbcd\n" gives 1, then 3. Text after the
  // last newline is not measured.
  for (size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos;
       start = end + 1) {
    widest = std::max(widest, end - start);
  }
  EXPECT_LE(widest, 100u) << usage;
}

TEST(RunnerOptionsTest, RejectsMalformedOptions) {
  struct Case {
    std::vector<std::string> args;
    // Compared whole, so a changed wording has to be changed here too. --list, --exact and even
    // "--" are refused as values, which catches a forgotten one, while "-1" gets as far as the
    // number check and draws that message instead.
    std::string error;
  } cases[] = {
      {{"--test-threads", "0"}, "--test-threads must be a positive number, got '0'"},
      {{"--test-threads=two"}, "--test-threads must be a positive number, got 'two'"},
      {{"--test-threads", "-1"}, "--test-threads must be a positive number, got '-1'"},
      {{"--test-threads"}, "--test-threads needs a value"},
      {{"--skip"}, "--skip needs a value"},
      {{"--timeout", "0"}, "--timeout must be a positive duration, got '0'"},
      {{"--timeout", "1.5x"},
       "--timeout must be a duration such as 30, 1.5, 500ms, 30s or 2m, got '1.5x'"},
      {{"--slow-timeout=0s"}, "--slow-timeout must be a positive duration, got '0s'"},
      {{"--leak-timeout", "2 s"},
       "--leak-timeout must be a duration such as 30, 1.5, 500ms, 30s or 2m, got '2 s'"},
      {{"--junit="}, "--junit needs a file path"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--exact=yes"}, "--exact takes no value"},
      {{"--junit", "--list"}, "--junit needs a value, got the option '--list'"},
      {{"--skip", "--exact", "x"}, "--skip needs a value, got the option '--exact'"},
      {{"--timeout", "--", "x"}, "--timeout needs a value, got the option '--'"},
      {{"--format", "xml"}, "--format must be one of pretty|terse|json, got 'xml'"},
      {{"--color=sometimes"}, "--color must be one of auto|always|never, got 'sometimes'"},
      {{"--no-tests", "maybe"}, "--no-tests must be one of warn|fail|pass, got 'maybe'"},
      {{"--shuffle-seed", "x"}, "--shuffle-seed must be a number, got 'x'"},
      {{"--repeat", "0"}, "--repeat must be a positive number, got '0'"},
      {{"--retries", "-1"}, "--retries must be a number, got '-1'"},
      {{"-q=1"}, "-q takes no value"},
      {{"--ignored", "--include-ignored"},
       "--ignored and --include-ignored cannot be given together"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The row is named by its first argument, so a row here needs at least one.
    EXPECT_FALSE(Parse(c.args, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace testkit
