#pragma once
// How a poll prints one message.
//
// Text: a line "__REPLY_TO__:<sender>", then the body, ending in a line feed (one
// is added when the body lacks it). A body line that starts with zero or more '>'
// followed by "__REPLY_TO__:" gets one more '>' in front, so no body can pass for
// the start of another message; a reader undoes it by taking one '>' off such
// lines (the quoting mbox readers use for "From " lines).
// JSON: one object per line with id, sender, kind, deferred, sent (UTC, RFC 3339
// with milliseconds) and body (valid UTF-8) or body_base64 (anything else).
// Error policy: nothing here fails.

#include <string>

#include "message_store.h"

namespace avik {

enum class PollFormat { kText, kJson };

// Appends the message in `format` to `out`; `id` is its file name.
void AppendForPoll(std::string& out, const Message& message, const std::string& id,
                   PollFormat format);

}  // namespace avik
