/*
 * Drives a Transcript with made-up commands and results, without starting a process. Two runs are
 * started and settled in the opposite order, so the text shows that numbering follows the start.
 * Durations depend on the clock, so the checks stop at "after ".
 */
#include "transcript.h"

#include <gtest/gtest.h>

namespace testkit {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(TranscriptTest, ShowsEachRunInTheOrderItStarted) {
  Transcript t;
  Command poll{"/x/avik", {"poll", "a b"}, {}, {}};
  Command send{"/x/avik", {"send"}, {}, std::string("hi\n")};
  size_t first = t.Start(poll, std::nullopt);
  size_t second = t.Start(send, 3);
  // The explicit length of 8 keeps the NUL within the string: five bytes of "SENT:", then NUL, "a"
  // and escape.
  RunResult sent{ExitStatus::Exited(0), "", std::string("SENT:\0a\x1b", 8)};
  t.Settle(second, sent.status, &sent, std::chrono::steady_clock::now());
  std::string text = t.Format();
  EXPECT_TRUE(
      Has(text, "run 1: \"/x/avik\" \"poll\" \"a b\"\n  stdin: inherited\n  still running after "))
      << text;
  EXPECT_TRUE(Has(text, "run 2: \"/x/avik\" \"send\"\n  stdin: 3 bytes\n  exit status: 0 after "))
      << text;
  EXPECT_TRUE(Has(text, "  stdout: \"\"\n  stderr: \"SENT:\\0a\\u{1b}\"\n")) << text;

  // Null streams stand for output that was not read whole.
  t.Settle(first, ExitStatus::Signaled(9), nullptr, std::chrono::steady_clock::now());
  text = t.Format();
  EXPECT_TRUE(Has(text, "  signal: 9 (SIGKILL) after ")) << text;
  EXPECT_TRUE(Has(text, "  stdout: (not kept: read by the case or cut short)\n")) << text;
}

TEST(TranscriptTest, ExcerptIsCutAfterItsLimit) {
  EXPECT_EQ(QuotedExcerpt("abcdef", 6), "\"abcdef\"");
  EXPECT_EQ(QuotedExcerpt("abcdefgh", 6), "\"abcdef\" \xE2\x80\xA6 2 more bytes");
  // 4096 kept bytes and 2 quotes, then the note for the remaining 5000 - 4096 = 904.
  EXPECT_EQ(QuotedExcerpt(std::string(5000, 'x')).size(),
            4096 + 2 + std::string(" \xE2\x80\xA6 904 more bytes").size());
}

}  // namespace
}  // namespace testkit
