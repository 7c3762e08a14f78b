#pragma once
// How a poll prints one message.
//
// Text: a line "__REPLY_TO__:<sender>", then the body, ending in a line feed (one
// is added when the body lacks it). Readers split lines at more than line feeds
// (a lone CR, VT, FF, the bytes 0x1c-0x1e and 0x85, U+2028, U+2029), so a body
// "line" starts at the top of the body and after every one of these. One that
// starts with "__REPLY_TO__:" after any run of '>' and of what shows as nothing
// gets one more '>' in front, so no body can pass for the start of another
// message for any such reader, nor on a terminal or to a reader that strips
// escape sequences and NULs; a reader undoes it by taking one '>' off such lines
// (the quoting mbox readers use for "From " lines). What shows as nothing:
//   - escape sequences complete within the line: ESC [ (CSI), parameter and
//     intermediate bytes 0x20-0x3f, a final byte 0x40-0x7e; ESC ] P X ^ or _
//     (OSC and other strings) up to BEL or ESC \; ESC, bytes 0x20-0x2f, a final
//     byte 0x30-0x7e;
//   - other control characters: C0 but TAB and the line ends above, DEL, and
//     C1 (U+0080-U+009F) but U+0085;
//   - Unicode's default ignorable code points (zero-width and format characters
//     such as U+200B, U+200D, U+202E, U+2060, U+FEFF; see IsIgnorable);
// none of which counts when it holds a line end.
// Terminal: text, with control characters (C0 but line feed and TAB, DEL, C1)
// and bytes that are no UTF-8 in bodies written as \xNN, as standard error
// shows them: a body may not drive the reader's terminal.
// JSON: one object per line with id, sender, kind, deferred, sent (UTC, RFC 3339
// with milliseconds) and body (valid UTF-8) or body_base64 (anything else).
//
// A message is made in pieces, so a 16 MiB body never sits in memory twice.
// Error policy: nothing here fails. The id must be valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "message_store.h"
#include "text_encoding.h"

namespace avik {

enum class PollFormat { kText, kTerminal, kJson };

class PollEncoder {
 public:
  // `id` is the message's file name; both views must outlive the encoder.
  PollEncoder(const MessageView& message, std::string_view id, PollFormat format);

  // Appends the next piece, until `out` holds about `fill_to` bytes; true once the
  // whole message is in.
  bool Append(std::string& out, size_t fill_to);

 private:
  bool AppendQuoted(std::string& out, size_t fill_to);

  enum class Stage { kHead, kBody, kTail, kDone };
  PollFormat format_;
  std::string_view body_;
  std::string head_;
  std::string_view tail_;
  JsonBodyWriter json_body_;
  size_t pos_ = 0;
  Stage stage_ = Stage::kHead;
};

// The whole message appended to `out` at once; for small ones and tests.
void AppendForPoll(std::string& out, const MessageView& message, std::string_view id,
                   PollFormat format);

}  // namespace avik
