#pragma once
// JUnit XML for CI tools: testsuites/testsuite/testcase, with a failure element per
// failed case (its output and transcript as system-out), and a skipped element with
// its reason for a case an interruption kept from running. Whatever bytes a message holds, the
// document stays well-formed XML.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace testkit {

void WriteJunit(std::ostream& out, std::string_view suite_name,
                const std::vector<CaseResult>& results, std::chrono::nanoseconds wall);

// `raw` as XML character data, or as an attribute value when `attribute` is set:
// invalid UTF-8 becomes U+FFFD, markup characters become entities, and characters
// that XML 1.0 forbids are written visibly as \u{hex}.
std::string XmlEscape(std::string_view raw, bool attribute);

}  // namespace testkit
