#include "junit.h"

#include <cstdio>

#include "text.h"

namespace testkit {
namespace {

std::string Seconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(duration).count());
  return text;
}

// Decodes one code point of valid UTF-8 (as DecodeLossy leaves it) at text[i].
char32_t CodePointAt(std::string_view text, size_t i, size_t& length) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return length = 1, lead;
  if (lead < 0xE0) return length = 2, ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (lead < 0xF0) {
    return length = 3, ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  return length = 4, ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                         (b(i + 3) & 0x3F);
}

bool AllowedInXml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// The first line of a message, for the failure element's message attribute.
std::string_view FirstLine(std::string_view message) {
  return message.substr(0, message.find('\n'));
}

}  // namespace

std::string XmlEscape(std::string_view raw, bool attribute) {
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
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      // Attribute values would fold these into spaces; references keep them.
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        if (AllowedInXml(cp)) {
          out.append(text, i, length);
        } else {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        }
    }
  }
  return out;
}

void WriteJunit(std::ostream& out, std::string_view suite_name,
                const std::vector<CaseResult>& results, std::chrono::nanoseconds wall) {
  size_t failures = 0, skipped = 0;
  for (const CaseResult& r : results) {
    if (r.ignored || !r.started) {
      ++skipped;
    } else if (!r.passed) {
      ++failures;
    }
  }
  std::string suite = XmlEscape(suite_name, true);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites tests=\"" << results.size() << "\" failures=\"" << failures
      << "\" errors=\"0\" time=\"" << Seconds(wall) << "\">\n";
  out << "  <testsuite name=\"" << suite << "\" tests=\"" << results.size() << "\" failures=\""
      << failures << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << Seconds(wall)
      << "\">\n";
  for (const CaseResult& r : results) {
    out << "    <testcase classname=\"" << suite << "\" name=\"" << XmlEscape(r.name, true)
        << "\" time=\"" << Seconds(r.duration) << '"';
    if (r.passed && !r.ignored && r.failed_attempts.empty()) {
      out << "/>\n";
      continue;
    }
    out << ">\n";
    if (r.ignored && r.message.empty()) {
      out << "      <skipped/>\n";
    } else if (r.ignored) {
      out << "      <skipped message=\"" << XmlEscape(r.message, true) << "\"/>\n";
    } else if (r.passed) {
      // Passed on a retry: the attempts that failed first, as Surefire and nextest write them.
      for (const std::string& attempt : r.failed_attempts) {
        out << "      <flakyFailure message=\"" << XmlEscape(FirstLine(attempt), true) << "\">"
            << XmlEscape(attempt, false) << "</flakyFailure>\n";
      }
    } else if (!r.started) {
      out << "      <skipped message=\"" << XmlEscape(r.message, true) << "\"/>\n";
    } else {
      out << "      <failure message=\"" << XmlEscape(FirstLine(r.message), true) << "\">"
          << XmlEscape(r.message, false) << "</failure>\n";
      const std::string system_out = r.output + r.transcript;
      if (!system_out.empty()) {
        out << "      <system-out>" << XmlEscape(system_out, false) << "</system-out>\n";
      }
    }
    out << "    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace testkit
