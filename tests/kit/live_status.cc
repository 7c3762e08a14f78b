#include "live_status.h"

#include <algorithm>
#include <system_error>

#include "terminal_face.h"

namespace testkit {

namespace {
constexpr std::chrono::milliseconds kTick{100};
}  // namespace

LiveStatus::LiveStatus(OutputWriter& writer, std::function<unsigned()> width, bool colour,
                       bool utf8)
    : writer_(writer), width_(std::move(width)), colour_(colour), utf8_(utf8) {
  try {
    ticker_ = std::thread([this] { Tick(); });
  } catch (const std::system_error&) {
    // Without its thread the run goes on without the line.
  }
}

LiveStatus::~LiveStatus() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  writer_.SetStatus("");
}

void LiveStatus::Begin(size_t total) {
  std::lock_guard lock(mutex_);
  active_ = true;
  total_ = total;
  done_ = failed_ = 0;
  running_.clear();
  began_ = Clock::now();
}

void LiveStatus::Started(std::string_view name) {
  std::lock_guard lock(mutex_);
  running_.emplace_back(name, Clock::now());
}

void LiveStatus::Ended(std::string_view name, bool failed) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const auto& r) { return r.first == name; });
  if (it != running_.end()) running_.erase(it);
  ++done_;
  if (failed) ++failed_;
}

void LiveStatus::End() {
  {
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  // A tick after the flag draws nothing, and one before it drew under the lock.
  writer_.SetStatus("");
}

void LiveStatus::Tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick, [&] { return stopping_; });
    if (stopping_ || !active_) continue;
    const Clock::time_point now = Clock::now();
    LiveCounts counts;
    counts.done = done_;
    counts.total = total_;
    counts.failed = failed_;
    counts.running = running_.size();
    counts.elapsed = now - began_;
    // The first started of those running is the one running longest.
    if (!running_.empty()) {
      counts.longest = running_.front().first;
      counts.longest_time = now - running_.front().second;
    }
    // Drawn under the lock, so an End() that follows cannot be overtaken by it.
    writer_.SetStatus(LiveLine(counts, width_(), colour_, utf8_));
  }
}

}  // namespace testkit
