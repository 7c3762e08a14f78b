#pragma once
// Everything the runner prints goes through one writer thread, so a slow reader
// costs no case more than its pace: callers queue text and return at once while
// at most `limit` bytes wait (or one piece larger than that, alone). Beyond it,
// Write() waits until the reader takes some: back pressure, so no byte is lost and
// memory stays bounded. Once `stopped` (SetStop) says true, it drops and counts
// the text instead, so a reader that is gone cannot hold a stopped run; the end of
// the run (WriteFinal) is queued whatever the backlog, and Finish() follows it with
// a note of what was dropped, on stderr. A stream whose write fails takes no more
// text.
// A status line may be kept at the bottom of stdout (a terminal): the thread
// erases it before any other text, on either stream, and draws it again once the
// queue is empty, at most every 100 ms unless a new line is set; a line replaced
// before it was drawn is never drawn, so a terminal that is not read gathers none.
// Once the terminal has narrowed, the erase clears every row the line drawn at
// the old width now takes, as the terminal rewraps it.
// Errors: nothing throws. When its thread cannot start (out of threads), the
// caller writes each text at once instead: the run goes on, as it does with fewer
// workers, but a reader that does not read can then hold it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

class OutputWriter {
 public:
  enum class Stream { kOut, kErr };
  // Writes every byte, or returns false.
  using Sink = std::function<bool(std::string_view)>;
  static constexpr size_t kDefaultLimit = size_t{4} << 20;

  // Writes to descriptor `fd` (a short write is continued, EINTR retried).
  static Sink FdSink(int fd);
  // Writes to `stream`, which must outlive the writer.
  static Sink StreamSink(std::ostream& stream);

  OutputWriter(Sink out, Sink err, size_t limit = kDefaultLimit);
  // Finish(give up at once, 1 s) unless Finish() ran.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Asked while Write() waits on a full backlog, every 50 ms: once true, text
  // beyond the limit is dropped. It must take no lock a caller of Write() may
  // hold. Set before any Write(); without it Write() always waits.
  void SetStop(std::function<bool()> stopped);

  void Write(Stream stream, std::string text);
  // Queued whatever the backlog: the summary a reader must get if it reads at all.
  void WriteFinal(Stream stream, std::string text);
  // Waits until everything queued is written. `give_up` is asked every 50 ms; once
  // it has said true, the wait lasts at most `grace` more. Returns false when the
  // writer was left behind, still blocked: its thread then ends with the process.
  bool Finish(const std::function<bool()>& give_up, std::chrono::milliseconds grace);
  // The line to keep at the bottom of stdout, without a line feed; "" erases it.
  // Ignored without a writer thread. Finish() erases it.
  void SetStatus(std::string line);
  // How wide the terminal is now, asked at each erase of the status line.
  void WatchWidth(std::function<unsigned()> width);
  // While held (the run is paused for job control) no status line is drawn: the
  // one shown is erased, and Hold(true) waits a moment for the erase to be
  // written. Hold(false) draws none until the next SetStatus().
  void Hold(bool held);
  // Bytes dropped so far.
  size_t dropped() const;

 private:
  struct State;
  void Queue(Stream stream, std::string text, bool final);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace testkit
