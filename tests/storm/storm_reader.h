#pragma once
// The reader at the other end of a poll's standard output, of one kind. A thread
// reads (or does not) and keeps every byte it took; what it took is all that
// counts as delivered.
// Errors: std::runtime_error when the output cannot be made.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fd.h"

namespace storm {

enum class ReaderKind {
  kPipe,          // reads everything at once
  kPipeSlow,      // 512 bytes every 2 ms
  kPipePartial,   // reads `limit` bytes, waits 100 ms, then closes its end
  kPipeNever,     // never reads, closes when the poll has ended
  kPipePause,     // reads nothing for `limit` ms (at most 3 s), then everything
  kSocket,        // a unix stream socket, read wholly
  kSocketPartial, // a unix socket read partly, then closed
  kTty,           // a terminal (openpty, raw), read wholly
  kTtyNever,      // a terminal nobody reads
  kFile,          // a regular file, read after the poll ended
  kDevFull,       // /dev/full: every write fails with ENOSPC
  kClosed,        // no standard output at all
};

std::string_view ReaderKindName(ReaderKind kind);
bool ParseReaderKind(std::string_view name, ReaderKind* kind);
inline constexpr ReaderKind kAllReaderKinds[] = {
    ReaderKind::kPipe, ReaderKind::kPipeSlow, ReaderKind::kPipePartial, ReaderKind::kPipeNever, ReaderKind::kPipePause,
    ReaderKind::kSocket, ReaderKind::kSocketPartial, ReaderKind::kTty, ReaderKind::kTtyNever,
    ReaderKind::kFile, ReaderKind::kDevFull, ReaderKind::kClosed};

class Reader {
 public:
  // `scratch` is where a file reader's file goes.
  Reader(ReaderKind kind, size_t limit, const std::filesystem::path& scratch);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The descriptor to give the poll as its stdout (-1: closed); the storm closes
  // its copy once the poll has started, with ChildStarted().
  int child_fd() const { return child_.get(); }
  void ChildStarted();
  // After the poll has ended: lets the reader finish and returns what it took.
  // `complete` is set when the reader read to the end of what was written.
  std::string Finish(bool* complete);
  ReaderKind kind() const { return kind_; }

 private:
  void Loop();

  ReaderKind kind_;
  size_t limit_;
  std::filesystem::path file_;
  testkit::Fd ours_;
  testkit::Fd child_;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> saw_end_{false};
  std::mutex mutex_;
  std::string got_;
  std::thread thread_;
};

}  // namespace storm
