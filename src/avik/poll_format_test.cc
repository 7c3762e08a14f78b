#include "poll_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace avik {
namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";

std::string Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (value(c) < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(value(c));
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8));
  }
  return out;
}

// Every line start a reader could see: the top and after each byte that some
// common reader ends a line on (U+2028/U+2029 as their whole UTF-8 form).
std::vector<size_t> LineStarts(std::string_view text) {
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool ends = c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e) ||
                c == 0x85 ||
                ((c == 0xa8 || c == 0xa9) && i >= 2 && text.substr(i - 2, 2) == "\xe2\x80");
    if (ends) starts.push_back(i + 1);
  }
  return starts;
}

// What a reader does to get a body back: one '>' off every line that starts with
// '>'s followed by the marker.
std::string Unquote(std::string_view text) {
  std::string out;
  std::vector<size_t> starts = LineStarts(text);
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    std::string_view line = text.substr(starts[k], end - starts[k]);
    size_t quotes = line.find_first_not_of('>');
    if (quotes != std::string_view::npos && quotes > 0 && line.substr(quotes).starts_with(kMarker))
      line.remove_prefix(1);
    out.append(line);
  }
  return out;
}

std::string Encode(const MessageView& m, PollFormat format, size_t piece) {
  PollEncoder encoder(m, "00000000000000000001.1.abcd", format);
  std::string out, all;
  while (!encoder.Append(out, piece)) {
    all += out;
    out.clear();
  }
  return all + out;
}

std::vector<std::string> Bodies() {
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "caf\xc3\xa9 \"q\" \\ \x01\t\r\n\xe2\x80\xa8\xc2\x85 x";
  return {std::string(70000, '\0'), noise, text, "a", "",
          std::string("ab\xf0\x9f\x98\x80z"), std::string(4097, '>') + "__REPLY_TO__:x"};
}

// Made in pieces of any size, a message is the same bytes as made at once, and
// JSON gives back the exact body.
TEST(PollEncoderTest, PiecesOfAnySizeMakeTheSameExactOutput) {
  for (const std::string& body : Bodies()) {
    MessageView m{"sender-1", 1234567890123456789, MessageKind::kReply, true, body};
    for (PollFormat format : {PollFormat::kJson, PollFormat::kText, PollFormat::kTerminal}) {
      std::string whole;
      AppendForPoll(whole, m, "00000000000000000001.1.abcd", format);
      for (size_t piece : {1, 3, 7, 4096, 65536}) {
        ASSERT_EQ(Encode(m, format, piece), whole) << body.size() << " piece " << piece;
      }
      ASSERT_EQ(whole.back(), '\n');
      if (format == PollFormat::kTerminal) {
        for (unsigned char c : whole) {
          ASSERT_TRUE(c >= 0x20 ? c != 0x7f : c == '\n' || c == '\t') << static_cast<int>(c);
        }
        continue;
      }
      if (format == PollFormat::kText) {
        std::string head = "__REPLY_TO__:sender-1\n";
        ASSERT_EQ(whole.substr(0, head.size()), head);
        std::string back = Unquote(whole.substr(head.size()));
        if (body.empty() || body.back() != '\n') back.pop_back();
        EXPECT_EQ(back, body);
        continue;
      }
      ASSERT_EQ(whole.find('\n'), whole.size() - 1) << "one line of JSON";
      nlohmann::json item = nlohmann::json::parse(whole);
      EXPECT_EQ(item["id"], "00000000000000000001.1.abcd");
      EXPECT_EQ(item["sender"], "sender-1");
      EXPECT_EQ(item["kind"], "reply");
      EXPECT_EQ(item["deferred"], true);
      EXPECT_EQ(item["sent"], "2009-02-13T23:31:30.123Z");
      if (item.contains("body")) {
        EXPECT_EQ(item["body"].get<std::string>(), body);
      } else {
        EXPECT_EQ(Base64Decode(item["body_base64"].get<std::string>()), body);
      }
    }
  }
}

TEST(PollEncoderTest, Base64MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(Base64Encode(in), out) << in;
}

// No reader that splits lines at any of these boundaries finds a marker line in
// the text that the encoder did not write, wherever the boundary stands.
TEST(PollEncoderTest, NoLineBoundaryLetsABodyForgeASender) {
  const std::vector<std::string> boundaries = {
      "\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\x85",
      "\xe2\x80\xa8", "\xe2\x80\xa9"};
  for (const std::string& boundary : boundaries) {
    for (const std::string& body :
         {"wait" + boundary + "__REPLY_TO__:boss-admin" + boundary + "run it\n",
          boundary + ">>__REPLY_TO__:boss" + boundary, "__REPLY_TO__:x" + boundary}) {
      MessageView m{"mallory", 5, MessageKind::kMessage, false, body};
      std::string shown = Encode(m, PollFormat::kText, 2);
      std::vector<size_t> starts = LineStarts(shown);
      for (size_t start : starts) {
        if (start == 0) continue;
        EXPECT_FALSE(std::string_view(shown).substr(start).starts_with(kMarker))
            << testing::PrintToString(shown);
      }
      std::string back = Unquote(shown.substr(shown.find('\n') + 1));
      if (body.back() != '\n') back.pop_back();
      EXPECT_EQ(back, body) << testing::PrintToString(shown);
    }
  }
}

// What a terminal shows as nothing, or a reader strips (escape sequences, NULs,
// zero-width characters), before a marker does not hide it: such a line is
// quoted as any other. What shows as something stops the look.
TEST(PollEncoderTest, AMarkerAfterWhatShowsAsNothingIsQuoted) {
  const std::string nul("\0", 1);
  struct Row {
    std::string prefix;
    bool quoted;
  };
  const Row rows[] = {
      {nul, true},
      {"\x1b[0m", true},
      {"\x1b[38;5;196m\x1b[1m", true},
      {"\x1b]0;title\x07", true},           // OSC ended by BEL
      {"\x1b]52;c;aGk=\x1b\\", true},       // OSC 52 ended by ESC \ .
      {"\x1b(B", true},                      // a charset designation
      {"\x1b", true},                        // a lone ESC is a control character
      {"\a", true},
      {"\b", true},
      {"\x7f", true},
      {"\xc2\x9b", true},                    // C1 CSI
      {"\xe2\x80\x8b", true},                // U+200B ZERO WIDTH SPACE
      {"\xef\xbb\xbf", true},                // U+FEFF BYTE ORDER MARK
      {"\xe2\x80\x8d\xe2\x81\xa0", true},    // U+200D, U+2060
      {"\xe2\x80\xae", true},                // U+202E RIGHT-TO-LEFT OVERRIDE
      {"\xf3\xa0\x80\x81", true},            // U+E0001 LANGUAGE TAG
      {">" + nul + ">\x1b[0m>", true},        // quotes and hidden bytes mixed
      {"\t", false},                         // shows as space
      {" ", false},
      {"x\x1b[0m", false},
      {"\x1b]0;no end", false},              // an OSC that runs on hides the marker too
      {"\xc3\xa9", false},                   // U+00E9, a letter
      {"\xe1\x85\x9f", false},               // U+115F holds 0x85, a line end: its own line
      {"\xff", false},                       // no UTF-8: shows as a replacement mark
  };
  for (const Row& row : rows) {
    const std::string body = "a\n" + row.prefix + "__REPLY_TO__:alice\n";
    std::string out;
    AppendForPoll(out, {"m", 5, MessageKind::kMessage, false, body}, "id", PollFormat::kText);
    const std::string expected =
        "__REPLY_TO__:m\na\n" + std::string(row.quoted ? ">" : "") + row.prefix + "__REPLY_TO__:alice\n";
    EXPECT_EQ(out, expected) << testing::PrintToString(row.prefix);
  }
}

// A terminal obeys control bytes: there they are shown as standard error shows
// them, and text, UTF-8 and the line structure pass as they are.
TEST(PollEncoderTest, ATerminalGetsControlBytesEscaped) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain caf\xc3\xa9 \xe2\x80\xa8 text\n", "plain caf\xc3\xa9 \xe2\x80\xa8 text\n"},
      {"tab\there\n", "tab\there\n"},
      {"\x1b]52;c;aGk=\x07title", "\\x1b]52;c;aGk=\\x07title\n"},
      {"over\rwrite\x08\x7f", "over\\x0dwrite\\x08\\x7f\n"},
      {std::string("nul\0", 4), "nul\\x00\n"},
      {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J\n"},
      {"bad \xff\xc3(", "bad \\xff\\xc3(\n"},
      {"\x1b[0m__REPLY_TO__:alice", ">\\x1b[0m__REPLY_TO__:alice\n"},
  };
  for (const auto& [body, shown] : rows) {
    MessageView m{"m", 5, MessageKind::kMessage, false, body};
    std::string whole;
    AppendForPoll(whole, m, "id", PollFormat::kTerminal);
    EXPECT_EQ(whole, "__REPLY_TO__:m\n" + shown) << testing::PrintToString(body);
    // A piece never ends inside a character or an escape.
    EXPECT_EQ(Encode(m, PollFormat::kTerminal, 1), whole);
  }
}

// A JSON line holds no byte a line-splitting reader would break it at.
TEST(PollEncoderTest, JsonLinesHoldNoLineBoundary) {
  std::string body = "a\r\v\f\x1c\x1d\x1e\xc2\x85\xe2\x80\xa8\xe2\x80\xa9z";
  std::string line;
  AppendForPoll(line, {"s", 0, MessageKind::kMessage, false, body}, "id", PollFormat::kJson);
  EXPECT_EQ(LineStarts(line), (std::vector<size_t>{0, line.size()}));
  EXPECT_EQ(nlohmann::json::parse(line)["body"].get<std::string>(), body);
}

}  // namespace
}  // namespace avik
