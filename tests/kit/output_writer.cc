#include "output_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace testkit {

struct OutputWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Stream, std::string>> queue;
  size_t queued_bytes = 0;
  size_t dropped = 0;
  bool writing = false;  // the thread holds a piece outside the lock
  bool closing = false;
  bool inline_writes = false;  // no thread: Queue() writes
  bool broken[2] = {false, false};
  Sink sinks[2];
  size_t limit = 0;
  std::function<bool()> stopped;  // once true, a full backlog drops instead of waiting
  std::string status;            // the status line wanted; "" for none
  bool status_changed = false;   // `status` differs from what is shown
  bool status_shown = false;     // the terminal shows a status line now
  bool held = false;             // job control: no status line
  size_t shown_columns = 0;      // of the line shown
  std::function<unsigned()> width;  // the terminal's, now; empty: unknown
  std::chrono::steady_clock::time_point drawn_at;

  static constexpr std::string_view kErase = "\r\x1b[2K";
  static constexpr std::chrono::milliseconds kRedrawEvery{100};

  // The columns `text` takes on a terminal: a column per UTF-8 character, none
  // for an SGR sequence.
  static size_t VisibleColumns(std::string_view text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b') {
        const size_t end = text.find('m', i);
        if (end == std::string_view::npos) break;
        i = end;
        continue;
      }
      columns += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return columns;
  }

  // Under the lock: what erases the line shown. A terminal that rewraps its lines
  // when it narrows has put it on several rows, ending on the cursor's row.
  std::string Erase() const {
    std::string erase(kErase);
    const unsigned now = width ? width() : 0;
    if (now == 0 || shown_columns <= now) return erase;
    for (size_t rows = (shown_columns - 1) / now; rows > 0; --rows) erase += "\x1b[A\x1b[2K";
    return erase;
  }

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !queue.empty() || status_changed; });
      if (!queue.empty()) {
        WriteNext(lock);
      } else if (status_changed) {
        Draw(lock);
      } else {
        return;  // closing, and nothing left
      }
    }
  }

  // Under `lock`: the next text, after erasing the status line it would follow.
  void WriteNext(std::unique_lock<std::mutex>& lock) {
    auto [stream, text] = std::move(queue.front());
    queue.pop_front();
    writing = true;
    const int i = static_cast<int>(stream);
    const bool skip = broken[i];
    const std::string erase = status_shown && !broken[0] ? Erase() : std::string();
    status_shown = false;
    lock.unlock();
    if (!erase.empty()) sinks[0](erase);
    const bool ok = skip || sinks[i](text);
    lock.lock();
    writing = false;
    queued_bytes -= text.size();
    if (!ok) broken[i] = true;
    // Drawn again at once only when the last drawing is old enough; the next
    // SetStatus() draws it otherwise.
    const auto now = std::chrono::steady_clock::now();
    if (!status.empty() && queue.empty() && now - drawn_at >= kRedrawEvery) status_changed = true;
    changed.notify_all();
  }

  // Under `lock`: the status line as it is wanted now.
  void Draw(std::unique_lock<std::mutex>& lock) {
    status_changed = false;
    if (broken[0] || (status.empty() && !status_shown)) return;
    std::string text = status_shown ? Erase() : std::string();
    if (!status.empty()) {
      // On one row the new line is simply drawn over the old.
      if (text.size() <= kErase.size()) text = "\r";
      text += status + "\x1b[K";
    }
    status_shown = !status.empty();
    shown_columns = VisibleColumns(status);
    drawn_at = std::chrono::steady_clock::now();
    writing = true;
    lock.unlock();
    const bool ok = sinks[0](text);
    lock.lock();
    writing = false;
    if (!ok) broken[0] = true;
    changed.notify_all();
  }
};

OutputWriter::Sink OutputWriter::FdSink(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
}

OutputWriter::Sink OutputWriter::StreamSink(std::ostream& stream) {
  return [&stream](std::string_view text) {
    stream << text;
    stream.flush();
    return static_cast<bool>(stream);
  };
}

OutputWriter::OutputWriter(Sink out, Sink err, size_t limit) : state_(std::make_shared<State>()) {
  state_->sinks[0] = std::move(out);
  state_->sinks[1] = std::move(err);
  state_->limit = limit;
  // The thread owns the state too, so a writer left behind blocked still has it.
  try {
    thread_ = std::thread([state = state_] { state->Run(); });
  } catch (const std::system_error&) {
    state_->inline_writes = true;
  }
}

OutputWriter::~OutputWriter() {
  if (thread_.joinable()) Finish([] { return true; }, std::chrono::seconds(1));
}

void OutputWriter::Write(Stream stream, std::string text) {
  Queue(stream, std::move(text), false);
}

void OutputWriter::WriteFinal(Stream stream, std::string text) {
  Queue(stream, std::move(text), true);
}

void OutputWriter::Queue(Stream stream, std::string text, bool final) {
  if (text.empty()) return;
  std::unique_lock lock(state_->mutex);
  if (state_->inline_writes) {
    const int i = static_cast<int>(stream);
    if (!state_->broken[i] && !state_->sinks[i](text)) state_->broken[i] = true;
    return;
  }
  // A piece larger than the limit goes alone, once nothing else waits.
  auto room = [&] {
    return state_->queued_bytes == 0 || state_->queued_bytes + text.size() <= state_->limit;
  };
  while (!final && !room()) {
    if (state_->closing || (state_->stopped && state_->stopped())) {
      state_->dropped += text.size();
      return;
    }
    state_->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  state_->queued_bytes += text.size();
  state_->queue.emplace_back(stream, std::move(text));
  state_->changed.notify_all();
}

void OutputWriter::SetStop(std::function<bool()> stopped) {
  std::lock_guard lock(state_->mutex);
  state_->stopped = std::move(stopped);
}

void OutputWriter::WatchWidth(std::function<unsigned()> width) {
  std::lock_guard lock(state_->mutex);
  state_->width = std::move(width);
}

void OutputWriter::Hold(bool held) {
  std::unique_lock lock(state_->mutex);
  if (state_->inline_writes) return;
  state_->held = held;
  if (!held) return;
  // Nothing to draw again after the next text, either.
  state_->status.clear();
  state_->status_changed = state_->status_shown;
  state_->changed.notify_all();
  // The erase must reach the terminal before the shell's "Stopped"; one that does
  // not take it within the moment is left as it is.
  state_->changed.wait_for(lock, std::chrono::milliseconds(300), [&] {
    return state_->closing || (!state_->status_shown && !state_->status_changed && !state_->writing);
  });
}

void OutputWriter::SetStatus(std::string line) {
  std::lock_guard lock(state_->mutex);
  if (state_->inline_writes || state_->closing || state_->held) return;
  if (line == state_->status && state_->status_shown == !line.empty()) return;
  state_->status = std::move(line);
  state_->status_changed = true;
  state_->changed.notify_all();
}

size_t OutputWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool OutputWriter::Finish(const std::function<bool()>& give_up, std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return true;
  if (const size_t lost = dropped(); lost != 0) {
    // Not on stdout, which may carry JSON and nothing else.
    WriteFinal(Stream::kErr, "note: " + std::to_string(lost) +
                                 " bytes of output were dropped after the stop, while the "
                                 "output did not drain\n");
  }
  SetStatus("");
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  std::unique_lock lock(state_->mutex);
  auto drained = [&] {
    return state_->queue.empty() && !state_->writing && !state_->status_changed;
  };
  while (!drained()) {
    if (!deadline) {
      lock.unlock();
      if (give_up()) deadline = Clock::now() + grace;
      lock.lock();
    }
    const auto wake = Clock::now() + std::chrono::milliseconds(50);
    state_->changed.wait_until(lock, deadline ? std::min(wake, *deadline) : wake);
    if (deadline && Clock::now() >= *deadline && !drained()) {
      state_->closing = true;
      state_->queue.clear();
      state_->changed.notify_all();
      lock.unlock();
      thread_.detach();
      return false;
    }
  }
  state_->closing = true;
  state_->changed.notify_all();
  lock.unlock();
  thread_.join();
  return true;
}

}  // namespace testkit
