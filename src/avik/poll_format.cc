#include "poll_format.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "text_encoding.h"
#include "wall_clock.h"

namespace avik {
namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";

bool NeedsQuote(std::string_view line) {
  size_t quotes = line.find_first_not_of('>');
  return quotes != std::string_view::npos && line.substr(quotes).starts_with(kMarker);
}

void AppendText(std::string& out, const Message& message) {
  out.append(kMarker).append(message.sender).append("\n");
  std::string_view rest = message.body;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    size_t len = eol == std::string_view::npos ? rest.size() : eol + 1;
    std::string_view line = rest.substr(0, len);
    if (NeedsQuote(line)) out.push_back('>');
    out.append(line);
    rest.remove_prefix(len);
  }
  if (message.body.empty() || message.body.back() != '\n') out.push_back('\n');
}

void AppendJson(std::string& out, const Message& message, const std::string& id) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = id;
  item["sender"] = message.sender;
  item["kind"] = message.kind == MessageKind::kReply ? "reply" : "message";
  item["deferred"] = message.deferred;
  item["sent"] = FormatUtcMillis(message.sent_nanos);
  if (IsValidUtf8(message.body)) {
    item["body"] = message.body;
  } else {
    item["body_base64"] = Base64Encode(message.body);
  }
  out.append(item.dump()).push_back('\n');
}

}  // namespace

void AppendForPoll(std::string& out, const Message& message, const std::string& id,
                   PollFormat format) {
  if (format == PollFormat::kJson) {
    AppendJson(out, message, id);
  } else {
    AppendText(out, message);
  }
}

}  // namespace avik
