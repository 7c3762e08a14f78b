#include "line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace testkit {

bool LineReader::Next(std::string& line) {
  for (;;) {
    size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      line.assign(buffer_, start_, end + 1 - start_);
      start_ = end + 1;
      return true;
    }
    if (eof_) {
      if (start_ == buffer_.size()) return false;
      line.assign(buffer_, start_);
      start_ = buffer_.size();
      return true;
    }
    // Drop what was handed out before reading more, so the buffer stays one line long.
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace testkit
