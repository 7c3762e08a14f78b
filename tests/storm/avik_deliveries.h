#pragma once
// What a round's senders sent and its readers read, and the delivery promises
// between the two: every message whose send said SENT reached some reader whole
// (at least once) with its true sender, nothing reached a reader that nobody
// sent, and a --json id is only ever repeated with the same message.
// No errors are thrown; Check() reports the first promise broken.

#include <optional>
#include <string>
#include <vector>

#include "storm_plan.h"

namespace storm {

struct SentMessage {
  enum State { kPending, kSent, kRefused, kUnknown };  // unknown: its sender was killed
  std::string sender;
  std::string body;
  State state = kPending;
};

struct ReaderOutput {
  std::string label;  // the poll step that made it
  bool json = false;
  std::string bytes;
  bool terminal = false;  // text shown on a terminal: control bytes escaped
};

struct Delivered;

struct Deliveries {
  std::vector<SentMessage> sent;
  std::vector<ReaderOutput> outputs;

  std::optional<Failure> Check() const;

 private:
  std::string Closest(const Delivered& d) const;
};

}  // namespace storm
