#pragma once
// The live status line at the bottom of a terminal while a round runs: cases done
// of all, failed so far, running now, and the one running longest. A ticker thread
// of its own composes it ten times a second and hands it to the OutputWriter,
// which keeps it below every other line, so it never holds a case. Thread-safe.
// Errors: none; when its thread cannot start there is no live line.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "output_writer.h"

namespace testkit {

class LiveStatus {
 public:
  // `width` is asked for the terminal's width at each redraw; 0 draws no line
  // (the runner is not in the terminal's foreground, say). `utf8`: see LiveLine.
  LiveStatus(OutputWriter& writer, std::function<unsigned()> width, bool colour, bool utf8);
  // Stops the ticker and erases the line.
  ~LiveStatus();
  LiveStatus(const LiveStatus&) = delete;
  LiveStatus& operator=(const LiveStatus&) = delete;

  // A round of `total` cases begins: the line shows from now on.
  void Begin(size_t total);
  void Started(std::string_view name);
  // `name` is done; `failed` counts it among the failures.
  void Ended(std::string_view name, bool failed);
  // The round is over: the line is erased.
  void End();

 private:
  using Clock = std::chrono::steady_clock;
  void Tick();

  OutputWriter& writer_;
  std::function<unsigned()> width_;
  bool colour_;
  bool utf8_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool active_ = false;
  size_t total_ = 0, done_ = 0, failed_ = 0;
  Clock::time_point began_;
  std::vector<std::pair<std::string_view, Clock::time_point>> running_;
  std::thread ticker_;
};

}  // namespace testkit
