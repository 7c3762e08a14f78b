// Every byte that reaches a terminal or an XML reader: controls escaped, characters
// XML forbids replaced, and bytes that are not UTF-8 decoded, in every output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

#include "runner_outcome_test_support.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using namespace outcome_test;

// ---------------------------------------------------------------------------
// Every byte that reaches a terminal or an XML reader

std::string g_bytes;
void FailsWithTheBytes() {
  // The bytes travel through a global because a case function takes no arguments; the test sets it
  // before each row's runs.
  Fail(g_bytes);
}
// Fails on its first call and passes on the next, so under --retries 1 the bytes sit in the
// message and output of an earlier attempt.
void FailsWithTheBytesOnce() {
  CaseOutput() << g_bytes;
  if (Calls("once") == 0) Fail(g_bytes);
}
void SlowlyFails() {
  // 300 ms outlasts the row's --slow-timeout of 100 ms, so the case's name also has to pass
  // through the slow report.
  std::this_thread::sleep_for(300ms);
  Fail(g_bytes);
}
void WritesTheBytesAndFails() {
  CaseOutput() << g_bytes;
  Fail("plain");
}
void LeaksAProcessNamedWithTheBytes() {
  // The bytes are $1 of the outer shell and $0 of the inner one, so they show in the leaked
  // process's command line. The command after the sleep keeps the inner shell from replacing
  // itself with sleep and losing them.
  testkit::Run(Command{"/bin/sh",
                       {"-c", "sh -c 'sleep 30; : \"$0\"' \"$1\" </dev/null >/dev/null 2>&1 &", "sh",
                        g_bytes},
                       {},
                       {}});
}

TEST(RunnerOutcomeTest, NoRawControlOrNonCharacterReachesATerminalOrXml) {
  struct Row {
    const char* where;
    CaseRecord record;
    std::string bytes;
    const char* escaped;  // as the console shows it
    std::vector<std::string> args = {};
  };
  CaseRecord ignored{"c", &Passes, "f", 1};
  ignored.ignored = true;
  ignored.ignore_reason = "carriage\rreturn";
  CaseRecord ignored_bytes = ignored;
  ignored_bytes.ignore_reason = "bad \xff reason";
  const std::vector<Row> rows = {
      {"a message with a carriage return", {"c", &FailsWithTheBytes, "f", 1}, "over\rwritten",
       "over\\rwritten"},
      {"a message with an escape", {"c", &FailsWithTheBytes, "f", 1}, "clear\x1b[2J", "clear\\u{1b}[2J"},
      {"a message with non-characters", {"c", &FailsWithTheBytes, "f", 1},
       "not \xef\xbf\xbe or \xef\xbf\xbf", "not \xef\xbf\xbe or \xef\xbf\xbf"},
      {"a case's output", {"c", &WritesTheBytesAndFails, "f", 1}, "out\rput\x1b[2J\xef\xbf\xbf\n",
       "out\\rput\\u{1b}[2J\xef\xbf\xbf"},
      {"the command line of a leak", {"c", &LeaksAProcessNamedWithTheBytes, "f", 1}, "x\r\x1b[2J",
       "x\\r\\u{1b}[2J"},
      {"an ignore reason", ignored, "", "carriage\\rreturn"},
      {"an ignore reason that is not UTF-8", ignored_bytes, "", "bad \xef\xbf\xbd reason"},
      {"a message that is not UTF-8", {"c", &FailsWithTheBytes, "f", 1}, "bad \xff byte",
       "bad \xef\xbf\xbd byte"},
      {"an earlier attempt's message and output", {"c", &FailsWithTheBytesOnce, "f", 1},
       "once\r\x1b[2J\xef\xbf\xbe\n", "once\\r\\u{1b}[2J\xef\xbf\xbe", {"--retries", "1"}},
      {"a slow case's name that is not UTF-8", {"c\xff", &SlowlyFails, "f", 1}, "plain", "plain",
       {"--slow-timeout", "100ms"}},
  };
  TempDir dir = TempDir::CreateOwned("kit-outcome-");
  const std::string junit = (dir.path() / "r.xml").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    g_bytes = row.bytes;
    const CaseRecord cases[] = {row.record};
    auto args = [&](std::vector<std::string> more) {
      more.insert(more.end(), row.args.begin(), row.args.end());
      // Each of the three runs starts from zero calls; otherwise the case that fails once would
      // pass at once in the second run.
      g_calls.clear();
      return more;
    };
    Report o = RunWith({args({"--junit", junit})}, cases);
    EXPECT_TRUE(Has(o.out, row.escaped)) << o.out;
    o.out += WithoutLiveLine(RunWith({args({}), true}, cases).out);
    // The face has colour escapes of its own, so the clear-screen sequence is looked for here
    // rather than any bare ESC.
    for (const char* raw : {"\r", "\x1b[2J"}) EXPECT_FALSE(Has(o.out, raw)) << o.out;
    const std::string xml = ReadAll(junit);
    for (const char* raw : {"\r", "\x1b", "\xef\xbf\xbe", "\xef\xbf\xbf"}) {
      EXPECT_FALSE(Has(xml, raw)) << xml;
    }
    const std::string json = RunWith({args({"--format", "json"})}, cases).out;
    for (const std::string& line : Lines(json)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    // JSON allows a carriage return as white space between tokens, so accept() alone would let one
    // through.
    EXPECT_FALSE(Has(json, "\r")) << json;
  }
}

}  // namespace
}  // namespace testkit
