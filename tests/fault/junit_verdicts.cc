/*
 * Parses a JUnit report with libxml2 and flattens its tree into name and verdict pairs in document
 * order. The parsed document is owned only while it is read, and every string is copied out, so
 * the results outlive it. The map is built from that same list.
 */
#include "junit_verdicts.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <stdexcept>

namespace suite_probe {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
// libxml2 hands over attribute and content strings that the caller must release with xmlFree.
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Takes ownership and frees the string on return; null, as for an absent attribute, becomes empty
// text.
std::string Text(XmlText text) {
  return text ? std::string(reinterpret_cast<const char*>(text.get())) : std::string();
}

std::string Attribute(const xmlNode* node, const char* name) {
  return Text(XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name))));
}

// The first failure, error or skipped child decides, so a skipped case counts as not passed; other
// children are passed over.
Verdict VerdictOf(const xmlNode* testcase) {
  for (const xmlNode* child = testcase->children; child != nullptr; child = child->next) {
    if (Named(child, "failure") || Named(child, "error")) {
      std::string text = Text(XmlText(xmlNodeGetContent(child)));
      return {false, text.empty() ? Attribute(child, "message") : text};
    }
    if (Named(child, "skipped")) return {false, "skipped"};
  }
  return {true, ""};
}

// Siblings are walked by the loop and children by recursion, so suites may nest to any depth.
void Collect(const xmlNode* node, std::vector<std::pair<std::string, Verdict>>& verdicts) {
  for (; node != nullptr; node = node->next) {
    if (Named(node, "testcase")) {
      verdicts.emplace_back(Attribute(node, "name"), VerdictOf(node));
    } else {
      Collect(node->children, verdicts);
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, Verdict>> ReadJunitTestcases(
    const std::filesystem::path& report) {
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadFile(
      report.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) throw std::runtime_error("not a well-formed XML report: " + report.string());
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !(Named(root, "testsuites") || Named(root, "testsuite"))) {
    throw std::runtime_error("not a JUnit report: " + report.string());
  }
  std::vector<std::pair<std::string, Verdict>> testcases;
  Collect(root, testcases);
  return testcases;
}

std::map<std::string, Verdict> ReadJunitVerdicts(const std::filesystem::path& report) {
  std::map<std::string, Verdict> verdicts;
  // A case that fails in round one and passes in round two ends up as passed.
  for (auto& [name, verdict] : ReadJunitTestcases(report)) verdicts[name] = std::move(verdict);
  return verdicts;
}

}  // namespace suite_probe
