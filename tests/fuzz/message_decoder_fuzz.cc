// Message files come from other processes, older tools and hand edits: any bytes
// may sit in inbox/.
#include "avik_paths.h"
#include "fuzz_targets.h"
#include "message_store.h"
#include "wall_clock.h"

namespace fuzz {

void FuzzMessageDecoder(std::string_view input) {
  std::optional<avik::MessageView> message = avik::DecodeMessage(input);
  if (!message) return;
  Require(message->body.size() <= avik::kMaxBodyBytes, "decoded body within the limit");
  Require(message->body.size() <= input.size(), "decoded body comes from the input");
  // A sender that is no id would be printed as one; the file is not a message.
  Require(avik::IsValidId(message->sender), "decoded sender is a valid id",
          avik::QuoteForMessage(message->sender));
  // Every sent time the decoder takes must be printable by poll --json (UBSan).
  avik::FormatUtcMillis(message->sent_nanos);
  avik::Message owned{std::string(message->sender), message->sent_nanos, message->kind,
                      message->deferred, std::string(message->body)};
  std::string encoded = avik::EncodeMessage(owned);
  std::optional<avik::MessageView> again = avik::DecodeMessage(encoded);
  Require(again.has_value(), "a decoded message re-encodes to a decodable file");
  Require(again->sender == message->sender && again->body == message->body &&
              again->sent_nanos == message->sent_nanos && again->kind == message->kind &&
              again->deferred == message->deferred,
          "a decoded message re-encodes to the same message");
}

}  // namespace fuzz
