// A poll's reader must get back exactly the messages that were stored: in --json
// every byte, in text every line, and no body may pass for the start of another
// message.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_targets.h"
#include "message_store.h"
#include "poll_format.h"
#include "poll_reading.h"

namespace fuzz {
namespace {

// Sender ids only: the decoder sends a file whose sender is no id to corrupt/,
// so nothing else ever reaches a poll's output.
std::string SenderFrom(std::string_view raw) {
  static const std::string_view kIdChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  std::string id = "s";
  for (size_t i = 0; i < raw.size() && i < 63; ++i) {
    id += kIdChars[static_cast<unsigned char>(raw[i]) % kIdChars.size()];
  }
  return id;
}

// Every place where some common reader starts a new line: Python's splitlines()
// and universal newlines, Node's readline; there, a marker also counts after
// what a terminal shows as nothing, or a reader strips (escape sequences, NULs,
// zero-width characters).
bool ForgesAtAnyLineBreak(std::string_view out) {
  static const std::string_view kBreaks[] = {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e",
                                             "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  size_t markers = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    bool line_start = i == 0;
    for (std::string_view brk : kBreaks) {
      if (i >= brk.size() && out.substr(i - brk.size(), brk.size()) == brk) line_start = true;
    }
    if (line_start && out.substr(i + storm::HiddenPrefix(out.substr(i))).starts_with(storm::kMarker)) {
      ++markers;
    }
  }
  return markers != 2;
}

void CheckJson(std::string_view out, const avik::Message& message, const std::string& id) {
  Require(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1,
          "a JSON message is one line");
  nlohmann::json item = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  Require(item.is_object(), "a JSON message parses as an object");
  Require(item.value("id", "") == id, "JSON id is the file name");
  Require(item.value("sender", "") == message.sender, "JSON sender is the stored one");
  Require(item.value("kind", "") == (message.kind == avik::MessageKind::kReply ? "reply" : "message"),
          "JSON kind is the stored one");
  Require(item.value("deferred", !message.deferred) == message.deferred, "JSON deferred is the stored one");
  std::string body = item.contains("body") ? item.value("body", "")
                                           : storm::Base64Decode(item.value("body_base64", ""));
  Require(body == message.body, "JSON body is the stored body, byte for byte");
}

}  // namespace

void FuzzPollFraming(std::string_view input) {
  if (input.size() < 2) return;
  uint8_t flags = static_cast<uint8_t>(input[0]);
  input.remove_prefix(1);
  size_t cut = input.find('\0');
  std::string_view raw_sender = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? input : input.substr(cut + 1);
  if (body.empty()) return;  // `send` refuses an empty body
  // Any int64 may stand in a hand-written file; `send` writes only times near now.
  int shift = flags & 0x3F;
  avik::Message message{SenderFrom(raw_sender), static_cast<int64_t>(uint64_t{1} << shift),
                        (flags & 0x40) ? avik::MessageKind::kReply : avik::MessageKind::kMessage,
                        (flags & 0x80) != 0, std::string(body)};
  const std::string id = "00000000001700000000.42.0123abcd";
  const avik::MessageView view{message.sender, message.sent_nanos, message.kind, message.deferred,
                               message.body};

  std::string json;
  avik::AppendForPoll(json, view, id, avik::PollFormat::kJson);
  CheckJson(json, message, id);

  // A second message after the first shows where the first one ends.
  avik::Message next{"next", 1, avik::MessageKind::kMessage, false, "tail\n"};
  std::string text;
  avik::AppendForPoll(text, view, id, avik::PollFormat::kText);
  avik::AppendForPoll(text, {next.sender, next.sent_nanos, next.kind, next.deferred, next.body}, id,
                      avik::PollFormat::kText);
  Require(text.back() == '\n', "text output ends in a line feed");
  Require(text.starts_with(std::string(storm::kMarker) + message.sender + "\n" + storm::QuoteBody(message.body)),
          "text quotes exactly the lines that start with a marker past '>'s and hidden characters");
  std::optional<std::vector<storm::TextMessage>> read = storm::ReadTextOutput(text);
  Require(read.has_value(), "text output starts with a marker line");
  const std::vector<storm::TextMessage>& got = *read;
  Require(got.size() == 2, "text output holds exactly the messages printed");
  Require(got[0].sender == message.sender, "text sender is the stored one");
  Require(got[0].body == message.body || got[0].body == message.body + "\n",
          "text body is the stored body, up to a final line feed");
  Require(got[1].sender == "next" && got[1].body == "tail\n", "the next message is intact");
  Require(!ForgesAtAnyLineBreak(text), "no reader that splits lines anywhere sees a forged marker");

  // On a terminal the same text, with every control byte escaped.
  std::string shown;
  avik::AppendForPoll(shown, view, id, avik::PollFormat::kTerminal);
  avik::AppendForPoll(shown, {next.sender, next.sent_nanos, next.kind, next.deferred, next.body}, id,
                      avik::PollFormat::kTerminal);
  Require(shown == storm::ShowOnTerminal(text), "a terminal gets the text with control bytes escaped");
}

}  // namespace fuzz
