/*
 * Checks what readers printed against what was sent. Check parses the outputs into one flat list
 * of Delivered records, compares each record with the sent messages, and returns the first
 * failure: framing while parsing, then phantom or id in record order, and loss last. Records point
 * into outputs, and terminal renderings share their index with sent, so neither list may change
 * during a check.
 */
#include "avik_deliveries.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "poll_reading.h"
#include "text.h"

namespace storm {
namespace {

}  // namespace

struct Delivered {
  std::string id;  // empty in text mode
  std::string sender;
  std::string body;
  bool json = false;
  const ReaderOutput* from = nullptr;
  bool last = false;  // the last text message of its reader, which may be cut short
  bool terminal = false;  // body as a terminal showed it
};

namespace {

std::string Short(std::string_view bytes) {
  return testkit::Quote(bytes.substr(0, 60)) + (bytes.size() > 60 ? "..." : "") + " (" +
         std::to_string(bytes.size()) + " bytes)";
}

std::optional<Failure> ParseJson(const ReaderOutput& out, std::vector<Delivered>& got) {
  std::string_view rest = out.bytes;
  while (true) {
    size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) break;  // a line the reader did not finish
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    // With exceptions off, malformed JSON, an empty line included, gives a discarded value, which
    // is no object and so fails as framing.
    nlohmann::json item = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!item.is_object() || !item.contains("id") || !item.contains("sender")) {
      return Failure{"framing", "a --json line is no message object: " + Short(line) + " from " + out.label};
    }
    Delivered d{item.value("id", ""), item.value("sender", ""), "", true, &out};
    d.body = item.contains("body") ? item.value("body", "") : Base64Decode(item.value("body_base64", ""));
    got.push_back(std::move(d));
  }
  return std::nullopt;
}

std::optional<Failure> ParseText(const ReaderOutput& out, std::vector<Delivered>& got) {
  std::optional<std::vector<TextMessage>> messages = ReadTextOutput(out.bytes, out.terminal);
  if (!messages) {
    return Failure{"framing", "text output does not start with a marker line: " + Short(out.bytes) +
                                  " from " + out.label};
  }
  for (TextMessage& m : *messages) {
    got.push_back({"", std::move(m.sender), std::move(m.body), false, &out, false, out.terminal});
  }
  // Without this test, an output with no messages would mark an earlier reader's message as last,
  // or call back() on an empty vector.
  if (!messages->empty()) got.back().last = true;
  return std::nullopt;
}

// `shown` is the body as a terminal shows it, for a terminal's reader.
bool Matches(const Delivered& d, const SentMessage& m, const std::string* shown) {
  if (d.sender != m.sender) return false;
  if (d.json) return d.body == m.body;
  // Check fills the renderings before matching, so the pointer is set for a terminal record.
  const std::string& body = d.terminal ? *shown : m.body;
  // Text mode cannot tell a body without a final line feed from one with it, and
  // ends every message with one.
  return d.body.ends_with('\n') && (d.body == body || d.body == body + "\n");
}

// A message cut short where its reader stopped reading.
bool BeginsLike(const Delivered& d, const SentMessage& m, const std::string* shown) {
  // If "hello" was sent, a final "hel" passes, and so does an empty body from the same sender.
  return d.last && d.sender == m.sender &&
         ((d.terminal ? *shown : m.body) + "\n").starts_with(d.body);
}

}  // namespace

// Where a body nobody sent parts from the nearest one that was sent.
std::string Deliveries::Closest(const Delivered& d) const {
  size_t best = 0;
  const SentMessage* nearest = nullptr;
  for (const SentMessage& m : sent) {
    size_t same = 0;
    while (same < d.body.size() && same < m.body.size() && d.body[same] == m.body[same]) ++same;
    // Keeps the longest common prefix among this sender's messages; the null test accepts the
    // first one even when no byte agrees.
    if (m.sender == d.sender && (nearest == nullptr || same > best)) best = same, nearest = &m;
  }
  if (nearest == nullptr) return "";
  // The common prefix is no longer than either body, so neither substr can throw.
  return "; the nearest sent body (" + std::to_string(nearest->body.size()) + " bytes) differs at byte " +
         std::to_string(best) + ": " + Short(std::string_view(d.body).substr(best)) + " instead of " +
         Short(std::string_view(nearest->body).substr(best));
}

std::optional<Failure> Deliveries::Check() const {
  std::vector<Delivered> got;
  std::vector<std::string> shown;
  for (const ReaderOutput& out : outputs) {
    if (auto f = out.json ? ParseJson(out, got) : ParseText(out, got)) return f;
    if (out.terminal && !out.json && shown.empty()) {
      for (const SentMessage& m : sent) shown.push_back(ShowOnTerminal(QuoteBody(m.body)));
    }
  }
  // Holds pointers into got, which must not grow from here on.
  std::map<std::string, const Delivered*> by_id;
  std::vector<bool> delivered(sent.size(), false);
  for (const Delivered& d : got) {
    bool known = false;
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::string* as_shown = shown.empty() ? nullptr : &shown[i];
      // No early exit: one record marks every message it matches, so a printed "hi\n" covers both
      // a sent "hi" and a sent "hi\n", and repeats are not counted.
      if (Matches(d, sent[i], as_shown)) delivered[i] = known = true;
      // A cut message is not a phantom, but it does not count as delivered either.
      if (BeginsLike(d, sent[i], as_shown)) known = true;
    }
    if (!known) {
      return Failure{"phantom", "a reader got a message nobody sent: from " + testkit::Quote(d.sender) +
                                    ", body " + Short(d.body) + ", via " + d.from->label + Closest(d)};
    }
    if (!d.json) continue;
    // Several readers may report the same id, provided sender and body agree with the first record
    // seen.
    auto [it, fresh] = by_id.emplace(d.id, &d);
    if (!fresh && (it->second->sender != d.sender || it->second->body != d.body)) {
      return Failure{"id", "--json id " + d.id + " came with two different messages"};
    }
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    // Messages in other states may go missing without failing, yet a reader that does get one
    // still finds it known.
    if (sent[i].state == SentMessage::kSent && !delivered[i]) {
      return Failure{"loss", "SENT, yet no reader got it: from " + sent[i].sender + ", body " +
                                 Short(sent[i].body)};
    }
  }
  return std::nullopt;
}

}  // namespace storm
