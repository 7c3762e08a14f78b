#include "output_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace testkit {
namespace {

using namespace std::chrono_literals;
using Stream = OutputWriter::Stream;

// A sink that takes nothing until it is opened, like a pipe nobody reads.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> holding{false};  // a write waits at the gate
  std::string got;
};

// Shares the gate, so a writer left behind may outlive the test's own handle.
OutputWriter::Sink SinkOf(std::shared_ptr<Gate> gate) {
  return [gate](std::string_view text) {
    while (!gate->open) {
      gate->holding = true;
      std::this_thread::sleep_for(1ms);
    }
    gate->got += text;
    return true;
  };
}

TEST(OutputWriterTest, EachStreamGetsItsTextInOrder) {
  std::ostringstream out, err;
  OutputWriter writer(OutputWriter::StreamSink(out), OutputWriter::StreamSink(err));
  writer.Write(Stream::kOut, "one ");
  writer.Write(Stream::kErr, "warning\n");
  writer.WriteFinal(Stream::kOut, "two\n");
  EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
  EXPECT_EQ(out.str(), "one two\n");
  EXPECT_EQ(err.str(), "warning\n");
}

// Beyond the limit a writer waits for the reader, and loses nothing, until a stop
// comes: from then on the backlog is dropped, noted on stderr, and the end kept.
TEST(OutputWriterTest, FullBacklogWaitsForTheReaderUntilAStopThenDrops) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "not stopped");
    auto gate = std::make_shared<Gate>();
    std::ostringstream err;
    std::atomic<bool> stopped{false};
    OutputWriter writer(SinkOf(gate), OutputWriter::StreamSink(err), 10);
    writer.SetStop([&] { return stopped.load(); });
    writer.Write(Stream::kOut, "0123456789");  // the whole limit, held at the gate
    std::atomic<bool> returned{false};
    std::thread late([&] {
      writer.Write(Stream::kOut, "abcdefghij");
      returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned);  // waits, holding its text
    // A stop frees it with the gate still shut; else the reader does.
    (stop ? static_cast<std::atomic<bool>&>(stopped) : gate->open) = true;
    late.join();
    writer.WriteFinal(Stream::kOut, "summary\n");
    gate->open = true;
    EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
    if (stop) {
      EXPECT_EQ(gate->got, "0123456789summary\n");
      EXPECT_EQ(writer.dropped(), 10u);
      EXPECT_EQ(err.str(),
                "note: 10 bytes of output were dropped after the stop, while the output did not "
                "drain\n");
    } else {
      EXPECT_EQ(gate->got, "0123456789abcdefghijsummary\n");
      EXPECT_EQ(writer.dropped(), 0u);
      EXPECT_EQ(err.str(), "");
    }
  }
}

// A piece larger than the limit is not held forever: it goes once nothing waits.
TEST(OutputWriterTest, PieceLargerThanTheLimitGoesAlone) {
  std::ostringstream out, err;
  OutputWriter writer(OutputWriter::StreamSink(out), OutputWriter::StreamSink(err), 4);
  writer.Write(Stream::kOut, "a piece of 20 bytes\n");
  writer.Write(Stream::kOut, "and another of 24 bytes\n");
  EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
  EXPECT_EQ(out.str(), "a piece of 20 bytes\nand another of 24 bytes\n");
  EXPECT_EQ(writer.dropped(), 0u);
}

TEST(OutputWriterTest, FinishGivesUpOnAStalledReaderWithinItsGrace) {
  auto gate = std::make_shared<Gate>();
  std::ostringstream err;
  auto writer = std::make_unique<OutputWriter>(SinkOf(gate), OutputWriter::StreamSink(err));
  writer->WriteFinal(Stream::kOut, "never read\n");
  std::atomic<bool> asked{false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer->Finish([&] { return asked.exchange(true); }, 200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  writer.reset();
  gate->open = true;  // the thread left behind ends
}

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A terminal that is not read gathers no status lines: each replaces the last, and
// the line is erased before other text on either stream and at the end.
TEST(OutputWriterTest, StatusLineIsReplacedNotQueuedAndErasedBeforeOtherTextAndAtTheEnd) {
  auto gate = std::make_shared<Gate>();
  std::ostringstream err;
  OutputWriter writer(SinkOf(gate), OutputWriter::StreamSink(err));
  writer.SetStatus("first");
  while (!gate->holding) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 1000; ++i) writer.SetStatus("line " + std::to_string(i));
  writer.Write(Stream::kErr, "note\n");
  std::this_thread::sleep_for(150ms);
  gate->open = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
  const std::string& out = gate->got;
  EXPECT_TRUE(out.starts_with("\rfirst\x1b[K\r\x1b[2K")) << testing::PrintToString(out);
  EXPECT_TRUE(out.ends_with("\r\x1b[2K")) << testing::PrintToString(out);
  EXPECT_LE(Count(out, "\x1b[K"), 2u) << testing::PrintToString(out);
  EXPECT_EQ(Count(out, "line "), Count(out, "line 999")) << testing::PrintToString(out);
  EXPECT_EQ(err.str(), "note\n");
}

// Everything written, readable while the writer runs.
struct Captured {
  std::mutex mutex;
  std::string text;
  std::string Get() {
    std::lock_guard lock(mutex);
    return text;
  }
  // Waits until what was written holds `part`.
  bool Await(std::string_view part) {
    for (int i = 0; i < 2000; ++i) {
      if (Get().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

OutputWriter::Sink CaptureInto(std::shared_ptr<Captured> captured) {
  return [captured](std::string_view text) {
    std::lock_guard lock(captured->mutex);
    captured->text += text;
    return true;
  };
}

// Drawn at 100 columns, a line of 60 (colour codes take none) is rewrapped onto
// three rows once the terminal narrows to 25: each erase clears all three, before
// other text and before the next line. At the same width one row is enough.
TEST(OutputWriterTest, NarrowedTerminalHasEveryRowOfTheOldLineErased) {
  const std::string sixty = "\x1b[1;32m" + std::string(60, 'x') + "\x1b[0m";
  const std::string three_rows = "\r\x1b[2K\x1b[A\x1b[2K\x1b[A\x1b[2K";
  for (bool by_text : {true, false}) {
    SCOPED_TRACE(by_text ? "erased before text" : "erased before the next line");
    auto out = std::make_shared<Captured>();
    std::ostringstream err;
    std::atomic<unsigned> width{100};
    OutputWriter writer(CaptureInto(out), OutputWriter::StreamSink(err));
    writer.WatchWidth([&width] { return width.load(); });
    writer.SetStatus(sixty);
    ASSERT_TRUE(out->Await("\r" + sixty + "\x1b[K"));
    width = 25;
    if (by_text) {
      writer.Write(Stream::kOut, "done\n");
      EXPECT_TRUE(out->Await(three_rows + "done\n")) << testing::PrintToString(out->Get());
    } else {
      writer.SetStatus("short");
      EXPECT_TRUE(out->Await(three_rows + "short\x1b[K")) << testing::PrintToString(out->Get());
      writer.Write(Stream::kOut, "next\n");
      EXPECT_TRUE(out->Await("short\x1b[K\r\x1b[2Knext\n")) << testing::PrintToString(out->Get());
    }
    EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
  }
}

// Job control: a hold erases the line before it returns and draws none until it
// is released and a line is set again.
TEST(OutputWriterTest, HoldErasesTheLineAndDrawsNoneUntilReleased) {
  auto out = std::make_shared<Captured>();
  std::ostringstream err;
  OutputWriter writer(CaptureInto(out), OutputWriter::StreamSink(err));
  writer.SetStatus("live");
  ASSERT_TRUE(out->Await("live\x1b[K"));
  writer.Hold(true);
  EXPECT_EQ(out->Get(), "\rlive\x1b[K\r\x1b[2K");
  writer.SetStatus("while stopped");
  writer.Write(Stream::kOut, "a case ended\n");
  ASSERT_TRUE(out->Await("a case ended\n"));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(out->Get(), "\rlive\x1b[K\r\x1b[2Ka case ended\n");
  writer.Hold(false);
  writer.SetStatus("back");
  EXPECT_TRUE(out->Await("\rback\x1b[K")) << testing::PrintToString(out->Get());
  EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
}

}  // namespace
}  // namespace testkit
