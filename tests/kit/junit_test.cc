/*
 * Feeds made-up results to WriteJunit and JunitPlaceholder, or runs a case through the runner, and
 * reads the XML back with libxml2. Parse() flattens a document into a list of its elements,
 * parents before children, and the tests check structure by index: one element added to the report
 * shifts every index after it. A document that is not well formed comes back as an empty list,
 * which the size and name checks catch.
 */
#include "junit.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <map>
#include <sstream>

#include "runner_io.h"
#include "temp_dir.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// Attributes of every element, in document order, from a strict parse.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  // Holds the text of all descendants too, so a parent's text includes its children's.
  std::string text;
};

std::vector<Element> Parse(const std::string& xml) {
  std::vector<Element> elements;
  // Without XML_PARSE_RECOVER libxml2 returns null for malformed input; the flags given only
  // silence its messages and keep it off the network.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return elements;
  // A lambda cannot name itself, so it is handed in as `self`. The loop covers siblings, the
  // recursion covers depth.
  auto walk = [&](auto&& self, xmlNodePtr node) -> void {
    for (; node != nullptr; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      Element e{reinterpret_cast<const char*>(node->name), {}, {}};
      for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        // libxml2 allocates this string and may return null for an empty attribute; it is copied
        // before xmlFree releases it.
        xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
        e.attributes[reinterpret_cast<const char*>(a->name)] =
            value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
      }
      xmlChar* text = xmlNodeGetContent(node);
      e.text = text ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
      elements.push_back(std::move(e));
      self(self, node->children);
    }
  };
  walk(walk, xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  return elements;
}

TEST(JunitTest, StandardParserReadsHostileMessagesBack) {
  // Control characters, markup, two bytes that never occur in UTF-8, and a CR LF. A hex escape
  // takes in every hex digit after it, so the space after \xfe keeps the "e" of "end" out of it.
  std::string hostile =
      std::string("bad \x01\x1b[31m <&> \"q\" 'a' \xff\xfe end\tTab\r\nsecond line");
  std::vector<CaseResult> results(3);
  results[0].name = "passes";
  results[0].passed = true;
  results[0].duration = 1500ms;
  results[1].name = "fails";
  results[1].message = hostile;
  results[1].output = "printed \x02 here\n";
  results[2].name = "odd<name>&";
  results[2].message = "plain";
  std::ostringstream out;
  const JunitRun run{.suite_name = "native_avik",
                     .hostname = "ci-7",
                     .timestamp = "2026-01-31T12:00:00",
                     .wall = 2s};
  const JunitRound rounds[] = {{results, 2s, "2026-01-31T12:00:01"}};
  WriteJunit(out, run, rounds);

  std::vector<Element> e = Parse(out.str());
  // Eight elements: testsuites and testsuite, one testcase for the pass, three elements for
  // "fails" (with its failure and system-out), two for the last case.
  ASSERT_EQ(e.size(), 8u) << out.str();
  EXPECT_EQ(e[0].name, "testsuites");
  EXPECT_EQ(e[0].attributes["tests"], "3");
  EXPECT_EQ(e[0].attributes["failures"], "2");
  EXPECT_EQ(e[0].attributes["timestamp"], "2026-01-31T12:00:00");
  EXPECT_EQ(e[1].name, "testsuite");
  EXPECT_EQ(e[1].attributes["name"], "native_avik");
  EXPECT_EQ(e[1].attributes["timestamp"], "2026-01-31T12:00:01");
  EXPECT_EQ(e[1].attributes["hostname"], "ci-7");
  EXPECT_EQ(e[2].name, "testcase");
  EXPECT_EQ(e[2].attributes["classname"], "native_avik");
  EXPECT_EQ(e[2].attributes["name"], "passes");
  EXPECT_EQ(e[2].attributes["time"], "1.500");
  EXPECT_EQ(e[3].attributes["name"], "fails");
  EXPECT_EQ(e[4].name, "failure");
  // Each invalid byte becomes one U+FFFD. An XML parser turns a raw CR LF into LF, and raw tabs or
  // CRs in an attribute into spaces, so the comparisons below hold only if the writer emits those
  // as character references. The message attribute stops before the line feed and so still ends in
  // the CR.
  std::string shown =
      "bad \\u{1}\\u{1b}[31m <&> \"q\" 'a' \xEF\xBF\xBD\xEF\xBF\xBD end\tTab\r\nsecond line";
  EXPECT_EQ(e[4].text, shown);
  EXPECT_EQ(e[4].attributes["message"], shown.substr(0, shown.find('\n')));
  EXPECT_EQ(e[5].name, "system-out");
  EXPECT_EQ(e[5].text, "printed \\u{2} here\n");
  EXPECT_EQ(e[6].attributes["name"], "odd<name>&");
  EXPECT_EQ(e[7].attributes["message"], "plain");
}

TEST(JunitTest, RunnerWritesToTheGivenPathOrToXmlOutputFile) {
  TempDir dir = TempDir::CreateOwned("kit-junit-");
  std::string given = (dir.path() / "given.xml").string();
  std::string from_env = (dir.path() / "env.xml").string();
  // The plus turns the captureless lambda into a plain function pointer.
  const CaseRecord cases[] = {{"only", +[] {}, "f", 1}};
  std::ostringstream out, err;
  std::map<std::string, std::string> env = {{"XML_OUTPUT_FILE", from_env}};
  RunnerIo io{OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), false,
              [&](const char* n) -> const char* {
                auto it = env.find(n);
                return it == env.end() ? nullptr : it->second.c_str();
              }};
  std::vector<std::string> args = {"suite", "--junit", given};
  EXPECT_EQ(RunCasesWith(args, cases, io), 0);
  EXPECT_TRUE(std::filesystem::exists(given));
  // Must be checked before the next run, which creates this file. With both paths set, the option
  // wins.
  EXPECT_FALSE(std::filesystem::exists(from_env));
  args = {"suite"};
  EXPECT_EQ(RunCasesWith(args, cases, io), 0);
  std::ifstream file(from_env);
  std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Element> e = Parse(xml);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].attributes["name"], "only");
  args = {"suite", "--junit", (dir.path() / "no/such/dir.xml").string()};
  // Refused before the run, as a usage error.
  EXPECT_EQ(RunCasesWith(args, cases, io), 2);
  // `err` gathers the text of all three runs, so it is searched, not compared.
  EXPECT_NE(err.str().find("cannot write JUnit report"), std::string::npos);
}

// `passed` keeps its default, so the result counts as a failure until a caller sets it.
CaseResult Failing(std::string_view name, std::string message, std::string transcript) {
  CaseResult r;
  r.name = name;
  r.message = std::move(message);
  r.transcript = std::move(transcript);
  r.duration = 1s;
  return r;
}

TEST(JunitTest, EveryAttemptKeepsItsMessageAndTranscript) {
  // Failed three times: a failure and two reruns, as Surefire writes them.
  CaseResult failed = Failing("always", "third", "run 3\n");
  // The fields are message, output, transcript and duration. Only the second attempt has output,
  // so its system-out must join two parts: "said\n", then "run 2\n".
  failed.earlier = {{"first", "", "run 1\n", 1s}, {"second", "said\n", "run 2\n", 1s}};
  // The total of three attempts of 1 s each. The report must show 3.000, not add the earlier
  // attempts again and reach 5.
  failed.duration = 3s;
  // Failed once, then passed: what it said at last is a failure's alone to show.
  CaseResult flaky = Failing("flaky", "", "");
  flaky.passed = flaky.flaky = true;
  flaky.output = "at last\n";
  flaky.earlier = {{"once", "", "run 1\n", 1s}};
  std::ostringstream out;
  const JunitRound rounds[] = {{{failed, flaky}, 5s, "t"}};
  for (bool flaky_fails : {false, true}) {
    // Empties the stream; otherwise the second report would follow the first and the two would not
    // parse as one document.
    out.str("");
    WriteJunit(out, JunitRun{.suite_name = "s", .flaky_fails = flaky_fails}, rounds);
    std::vector<Element> e = Parse(out.str());
    std::vector<std::string> names;
    for (const Element& el : e) names.push_back(el.name);
    std::vector<std::string> expected = {
        "testsuites", "testsuite",  "testcase",     "failure",    "rerunFailure",
        "stackTrace", "system-out", "rerunFailure", "stackTrace", "system-out",
        "system-out", "testcase"};
    // Counting the flaky pass as a failure puts a <failure> ahead of its <flakyFailure>, and its
    // own output in a system-out at the end.
    if (flaky_fails) expected.push_back("failure");
    for (const char* name : {"flakyFailure", "stackTrace", "system-out"}) expected.push_back(name);
    if (flaky_fails) expected.push_back("system-out");
    ASSERT_EQ(names, expected) << out.str();
    EXPECT_EQ(e[0].attributes["failures"], flaky_fails ? "2" : "1");
    EXPECT_EQ(e[2].attributes["time"], "3.000");
    EXPECT_EQ(e[3].attributes["message"], "third");
    EXPECT_EQ(e[4].attributes["message"], "first");
    EXPECT_EQ(e[4].attributes["type"], "failure");
    EXPECT_EQ(e[6].text, "run 1\n");
    EXPECT_EQ(e[8].text, "second");
    EXPECT_EQ(e[9].text, "said\nrun 2\n");
    EXPECT_EQ(e[10].text, "run 3\n");
    if (flaky_fails) {
      EXPECT_EQ(e[12].attributes["type"], "flaky");
    }
    EXPECT_EQ(e.back().text, flaky_fails ? "at last\n" : "run 1\n");
  }
}

TEST(JunitTest, RoundsAreSuitesOfTheirOwnWhoseCountsAddUp) {
  CaseResult pass;
  pass.name = "a";
  pass.passed = true;
  const JunitRound rounds[] = {{{pass, Failing("b", "no", "")}, 1s, "t1"},
                               {{pass, pass}, 1s, "t2"}};
  std::ostringstream out;
  WriteJunit(out, JunitRun{.suite_name = "s"}, rounds);
  std::vector<Element> e = Parse(out.str());
  std::map<std::string, std::string> suites;  // name -> failures
  for (const Element& el : e) {
    if (el.name == "testsuite") suites[el.attributes.at("name")] = el.attributes.at("failures");
  }
  EXPECT_EQ(suites, (std::map<std::string, std::string>{{"s round 1", "1"}, {"s round 2", "0"}}));
  // The root sums both rounds: 2 + 2 tests, 1 + 0 failures.
  EXPECT_EQ(e[0].attributes["tests"], "4");
  EXPECT_EQ(e[0].attributes["failures"], "1");
}

TEST(JunitTest, PlaceholderIsAFailingReport) {
  std::vector<Element> e = Parse(JunitPlaceholder(JunitRun{.suite_name = "s"}));
  // The four are testsuites, testsuite, testcase and the error inside it, which the root counts
  // under "errors".
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].attributes["errors"], "1");
  EXPECT_EQ(e[3].name, "error");
}

}  // namespace
}  // namespace testkit
