#include "output_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

namespace testkit {
namespace {

using namespace std::chrono_literals;
using Stream = OutputWriter::Stream;

// A sink that takes nothing until it is opened, like a pipe nobody reads.
struct Gate {
  std::atomic<bool> open{false};
  std::string got;
};

// Shares the gate, so a writer left behind may outlive the test's own handle.
OutputWriter::Sink SinkOf(std::shared_ptr<Gate> gate) {
  return [gate](std::string_view text) {
    while (!gate->open) std::this_thread::sleep_for(1ms);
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

TEST(OutputWriterTest, BacklogBeyondTheLimitIsDroppedAndNotedButTheEndIsKept) {
  auto gate = std::make_shared<Gate>();
  std::ostringstream err;
  OutputWriter writer(SinkOf(gate), OutputWriter::StreamSink(err), 10);
  writer.Write(Stream::kOut, "0123456789");  // taken by the thread, or queued
  writer.Write(Stream::kOut, "abcdefghij");
  writer.Write(Stream::kOut, "klmnopqrst");
  writer.WriteFinal(Stream::kOut, "summary\n");
  gate->open = true;
  EXPECT_TRUE(writer.Finish([] { return false; }, 0ms));
  EXPECT_TRUE(gate->got.starts_with("0123456789")) << gate->got;
  EXPECT_NE(gate->got.find("summary\nnote: "), std::string::npos) << gate->got;
  EXPECT_NE(gate->got.find(" bytes of output were dropped while the output did not drain\n"),
            std::string::npos)
      << gate->got;
  EXPECT_GT(writer.dropped(), 0u);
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

}  // namespace
}  // namespace testkit
