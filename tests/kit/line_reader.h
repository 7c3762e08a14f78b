#pragma once
// Buffered reading of a descriptor one line at a time.

#include <cstddef>
#include <string>
#include <utility>

#include "fd.h"

namespace testkit {

class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}

  // Stores the next line, including its line feed when it has one, in `line`.
  // Returns false at the end of the stream or on a read error.
  bool Next(std::string& line);

 private:
  Fd fd_;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace testkit
