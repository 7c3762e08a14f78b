#include "runner_options.h"

#include <gtest/gtest.h>

namespace testkit {
namespace {

std::optional<RunnerOptions> Parse(std::vector<std::string> args, std::string* error = nullptr) {
  std::string ignored;
  return ParseRunnerOptions(args, error ? *error : ignored);
}

TEST(RunnerOptionsTest, ParsesFiltersFlagsAndValuesInBothForms) {
  std::optional<RunnerOptions> o =
      Parse({"native_list", "--exact", "--skip", "a", "--skip=b", "--test-threads=3", "poll",
             "--nocapture", "--timeout", "30", "--junit=out.xml", "--list"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->filters, (std::vector<std::string>{"native_list", "poll"}));
  EXPECT_EQ(o->skips, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o->exact && o->nocapture && o->list && !o->help);
  EXPECT_EQ(o->test_threads, 3u);
  EXPECT_EQ(o->timeout_seconds, 30u);
  EXPECT_EQ(o->junit_path, "out.xml");

  o = Parse({});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->filters.empty());
  EXPECT_FALSE(o->test_threads || o->timeout_seconds || o->junit_path || o->exact || o->list);

  o = Parse({"--test-threads", "1", "--", "--exact"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->test_threads, 1u);
  EXPECT_EQ(o->filters, (std::vector<std::string>{"--exact"}));
  EXPECT_FALSE(o->exact);

  EXPECT_TRUE(Parse({"-h"})->help);
  EXPECT_TRUE(Parse({"--help"})->help);
}

TEST(RunnerOptionsTest, RejectsMalformedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--test-threads", "0"}, "--test-threads must be a positive number, got '0'"},
      {{"--test-threads=two"}, "--test-threads must be a positive number, got 'two'"},
      {{"--test-threads", "-1"}, "--test-threads must be a positive number, got '-1'"},
      {{"--test-threads"}, "--test-threads needs a value"},
      {{"--skip"}, "--skip needs a value"},
      {{"--timeout", "0"}, "--timeout must be a positive number of seconds, got '0'"},
      {{"--junit="}, "--junit needs a file path"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--exact=yes"}, "--exact takes no value"},
      {{"--junit", "--list"}, "--junit needs a value, got the option '--list'"},
      {{"--skip", "--exact", "x"}, "--skip needs a value, got the option '--exact'"},
      {{"--timeout", "--", "x"}, "--timeout needs a value, got the option '--'"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace testkit
