#pragma once
// What a case's tool runs did, for the reader of a failed case: every run's
// command line, input size, duration, end and output, in the order they started.
// Not thread-safe: its owner (ChildRegistry) guards it. No errors.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace testkit {

class Transcript {
 public:
  // Records a run that has just started; returns its number for Settle().
  // `stdin_bytes` is nullopt for a run whose stdin is inherited.
  size_t Start(const Command& command, std::optional<size_t> stdin_bytes);
  // Completes run `run` with how it ended, at `ended` (or when it started, if that
  // was later) and, when they were read whole, its streams.
  void Settle(size_t run, const ExitStatus& status, const RunResult* streams,
              std::chrono::steady_clock::time_point ended);
  // Run `run`, not yet settled, was seen ended by the runner's kill at `at`.
  void MarkKilled(size_t run, std::chrono::steady_clock::time_point at);
  bool empty() const { return runs_.empty(); }
  // One block per run; a run not yet settled shows as killed when MarkKilled() saw
  // it end, and as still running otherwise: a kill that missed is never shown as
  // one that landed.
  std::string Format() const;

 private:
  struct Entry {
    std::string command_line;
    std::optional<size_t> stdin_bytes;
    std::chrono::steady_clock::time_point started;
    std::chrono::nanoseconds duration{};
    std::optional<std::string> status;
    std::optional<std::chrono::steady_clock::time_point> killed_at;
    std::optional<std::string> out;  // quoted and cut
    std::optional<std::string> err;
  };
  std::vector<Entry> runs_;
};

// The quoted form of each of the program and its arguments, space-separated.
std::string QuotedCommandLine(const Command& command);

// `bytes` in the quoted form, cut after `limit` bytes with " … N more bytes".
std::string QuotedExcerpt(std::string_view bytes, size_t limit = 4096);

}  // namespace testkit
