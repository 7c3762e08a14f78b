/*
 * Turns the results of a run into a JUnit XML report, written to a stream in one pass. WriteJunit
 * sums the counts of the rounds first, because the root element carries totals ahead of the
 * suites, then writes a suite per round and hands its results to WriteCase, which nests earlier
 * attempts through WriteAttempt. Names and messages reach the stream through XmlEscape, directly
 * or by way of Attr, so markup in them cannot break the document. No state is kept between calls.
 */
#include "junit.h"

#include <cstdio>
#include <ctime>

#include "text.h"

namespace testkit {
namespace {

// Fixed to three decimals, so 1500 ms gives "1.500".
std::string Seconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

// Decodes one code point of valid UTF-8 (as DecodeLossy leaves it) at text[i].
char32_t CodePointAt(std::string_view text, size_t i, size_t& length) {
  // Where char is signed, a byte such as 0xC3 would be negative and pass for ASCII below; the cast
  // prevents that.
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return length = 1, lead;
  // The lead byte gives the high bits and each continuation byte six more: C3 A9 is (0x03 << 6) |
  // 0x29 = 0xE9.
  if (lead < 0xE0) return length = 2, ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (lead < 0xF0) {
    return length = 3, ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  return length = 4, ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                         (b(i + 3) & 0x3F);
}

// The characters XML 1.0 permits. Surrogates, U+FFFE and U+FFFF fall in the gaps; the last range
// needs no upper bound because valid UTF-8 ends at U+10FFFF.
bool AllowedInXml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// The first line of a message, for the failure element's message attribute.
std::string_view FirstLine(std::string_view message) {
  // Without a line feed, find() gives npos and the whole message is taken. The result is a view
  // into `message`, which must outlive it.
  return message.substr(0, message.find('\n'));
}

}  // namespace

std::string XmlEscape(std::string_view raw, bool attribute) {
  // Decoding comes first because CodePointAt trusts lead bytes and reads the bytes after them
  // without a bounds check.
  std::string text = DecodeLossy(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0, length = 0; i < text.size(); i += length) {
    char32_t cp = CodePointAt(text, i, length);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        // Escaped in text as well, since a literal "]]>" may not appear in character data.
        out += "&gt;";
        break;
      case '"':
        // Attr delimits values with double quotes, so a quote matters only there.
        out += attribute ? "&quot;" : "\"";
        break;
      // Attribute values would fold these into spaces; references keep them.
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\r':
        // A reference in both contexts: a parser turns a raw CR or CR LF into a single LF, which
        // would lose the character.
        out += "&#13;";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        if (AllowedInXml(cp)) {
          out.append(text, i, length);
        } else if (cp == 0) {
          out += "\\0";
        } else {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        }
    }
  }
  return out;
}

std::string JunitTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

namespace {

// The first match wins, so a case that both timed out and leaked is reported as "timeout". "flaky"
// applies only when the run counts flaky passes as failures.
const char* FailureType(const CaseResult& r, bool flaky_fails) {
  if (r.interrupted) return "interrupted";
  if (r.timed_out) return "timeout";
  if (r.leaked) return "leak";
  if (r.flaky && flaky_fails) return "flaky";
  return "failure";
}

// The leading space lets calls be chained straight after an element name. Only the value is
// escaped, so `name` must already be a valid XML name.
std::string Attr(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + XmlEscape(value, true) + '"';
}

// An attempt inside its testcase, as Surefire writes reruns: the message in
// <stackTrace>, what the attempt did in its own <system-out>.
void WriteAttempt(std::ostream& out, std::string_view element, const Attempt& a) {
  out << "      <" << element << Attr("message", FirstLine(a.message)) << Attr("type", "failure")
      << " time=\"" << Seconds(a.duration) << "\">\n";
  out << "        <stackTrace>" << XmlEscape(a.message, false) << "</stackTrace>\n";
  // Captured output goes before the transcript, and the element is left out when both are empty.
  const std::string system_out = a.output + a.transcript;
  if (!system_out.empty()) {
    out << "        <system-out>" << XmlEscape(system_out, false) << "</system-out>\n";
  }
  out << "      </" << element << ">\n";
}

void WriteCase(std::ostream& out, const CaseResult& r, const std::string& classname,
               bool flaky_fails) {
  out << "    <testcase" << Attr("classname", classname) << Attr("name", r.name) << " time=\""
      << Seconds(r.duration) << '"';
  const Outcome outcome = OutcomeOf(r, flaky_fails);
  // A pass with earlier attempts must go on, or its flaky failures would be lost. A plain pass
  // ends here, without its output.
  if (outcome == Outcome::kPassed && r.earlier.empty()) {
    out << "/>\n";
    return;
  }
  out << ">\n";
  if (outcome == Outcome::kIgnored || outcome == Outcome::kNotRun) {
    out << "      <skipped" << (r.message.empty() ? "" : Attr("message", r.message)) << "/>\n";
  } else if (outcome == Outcome::kFailed) {
    // Taken from VerdictMessage rather than r.message, with the same flaky_fails that decided the
    // outcome.
    const std::string message = VerdictMessage(r, flaky_fails);
    out << "      <failure" << Attr("message", FirstLine(message))
        << Attr("type", FailureType(r, flaky_fails)) << ">" << XmlEscape(message, false)
        << "</failure>\n";
  }
  // A pass counts its failed attempts as flaky, a failure as reruns.
  const std::string_view element = r.passed ? "flakyFailure" : "rerunFailure";
  // The element name follows r.passed, not the outcome: a flaky pass that fails the run gets a
  // <failure> and still lists its attempts as <flakyFailure>.
  for (const Attempt& a : r.earlier) WriteAttempt(out, element, a);
  const std::string system_out = r.output + r.transcript;
  if (outcome == Outcome::kFailed && !system_out.empty()) {
    out << "      <system-out>" << XmlEscape(system_out, false) << "</system-out>\n";
  }
  out << "    </testcase>\n";
}

// CountsOf leaves `errors` at zero; WriteJunit adds the run's own failure to it.
struct Counts {
  size_t tests = 0, failures = 0, skipped = 0, errors = 0;
};

// `tests` covers all results, skipped ones included. Ignored and not-run cases share one count,
// matching the <skipped> element WriteCase gives both.
Counts CountsOf(const std::vector<CaseResult>& results, bool flaky_fails) {
  const Tally t = Count(results, flaky_fails);
  return {results.size(), t.failed, t.ignored + t.not_run};
}

std::string Totals(const Counts& c, std::chrono::nanoseconds wall) {
  return " tests=\"" + std::to_string(c.tests) + "\" failures=\"" + std::to_string(c.failures) +
         "\" errors=\"" + std::to_string(c.errors) + "\" skipped=\"" + std::to_string(c.skipped) +
         "\" time=\"" + Seconds(wall) + '"';
}

// The run's own failure, as a testcase of the suite named `suite`.
void WriteRunFaults(std::ostream& out, const std::vector<RunFault>& faults,
                    const std::string& suite) {
  // `faults` must not be empty, as front() is read below. All messages go into one <error>, a line
  // each; its message and type attributes come from the first fault.
  std::string text;
  for (const RunFault& f : faults) text += f.message + '\n';
  out << "    <testcase" << Attr("classname", suite) << Attr("name", "run-failed")
      << " time=\"0.000\">\n      <error" << Attr("message", FirstLine(text))
      << Attr("type", faults.front().kind) << ">" << XmlEscape(text, false)
      << "</error>\n    </testcase>\n";
}

}  // namespace

void WriteJunit(std::ostream& out, const JunitRun& run, std::span<const JunitRound> rounds) {
  // A run that failed before any round still has a suite to say so in.
  const JunitRound none{{}, {}, run.timestamp};
  // The span points at the local `none`, which lives until the function returns.
  if (rounds.empty() && !run.faults.empty()) rounds = std::span(&none, 1);
  // One at most, however many faults there are, because WriteRunFaults puts them all in a single
  // testcase.
  const size_t errors = run.faults.empty() ? 0 : 1;
  Counts all;
  for (const JunitRound& round : rounds) {
    const Counts c = CountsOf(round.results, run.flaky_fails);
    all.tests += c.tests, all.failures += c.failures, all.skipped += c.skipped;
  }
  // That testcase counts as a test and an error, here and again in the last suite below, so the
  // suites still add up to the root. Two rounds of two cases with a fault give 5 tests in all, 2
  // and 3 by suite.
  all.tests += errors, all.errors += errors;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites" << Attr("name", run.suite_name) << Totals(all, run.wall)
      << Attr("timestamp", run.timestamp) << ">\n";
  for (size_t k = 0; k < rounds.size(); ++k) {
    // Rounds of --repeat are suites of their own, so CI tools keep every round.
    const std::string suite = rounds.size() == 1 ? std::string(run.suite_name)
                                                 : std::string(run.suite_name) + " round " +
                                                       std::to_string(k + 1);
    const bool last = k + 1 == rounds.size();
    Counts counts = CountsOf(rounds[k].results, run.flaky_fails);
    if (last) counts.tests += errors, counts.errors += errors;
    out << "  <testsuite" << Attr("name", suite) << Totals(counts, rounds[k].wall)
        << Attr("timestamp", rounds[k].timestamp) << Attr("hostname", run.hostname) << ">\n";
    // The suite name doubles as the classname, so the same case in two rounds stays distinct.
    for (const CaseResult& r : rounds[k].results) WriteCase(out, r, suite, run.flaky_fails);
    if (last && errors != 0) WriteRunFaults(out, run.faults, suite);
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
}

// The counts are literals that must match the single testcase and <error> written below. The suite
// name is escaped once up front because it is pasted in three times without Attr.
std::string JunitPlaceholder(const JunitRun& run) {
  const std::string suite = XmlEscape(run.suite_name, true);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<testsuites name=\"" + suite + "\" tests=\"1\" failures=\"0\" errors=\"1\" time=\"0.000\"" +
         Attr("timestamp", run.timestamp) + ">\n  <testsuite name=\"" + suite +
         "\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0.000\"" +
         Attr("timestamp", run.timestamp) + Attr("hostname", run.hostname) +
         ">\n    <testcase classname=\"" + suite +
         "\" name=\"run-not-finished\" time=\"0.000\">\n"
         "      <error message=\"the run that writes this report has not finished: it is still "
         "running, or it was killed\" type=\"incomplete\"/>\n"
         "    </testcase>\n  </testsuite>\n</testsuites>\n";
}

}  // namespace testkit
