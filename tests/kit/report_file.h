#pragma once
// The file a report goes to. Opened before anything runs, without ever blocking:
// a regular file (or a path not there yet) is replaced at once by a placeholder,
// so an earlier run's report is never taken for this one's, and at the end the
// report is written to a temporary file in the same folder and renamed into
// place, so it is whole or absent (an existing report in a folder that cannot
// take a temporary file is overwritten in place); a FIFO, pipe or terminal (/dev/stdout) is
// written in place, a file named through /dev or /proc is appended to, and a FIFO
// that nobody reads is refused (ENXIO).
// Errors: Open() and Commit() return false with a message that names the errno;
// nothing throws.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "fd.h"

namespace testkit {

class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(ReportFile&&) = default;
  ReportFile& operator=(ReportFile&&) = default;

  // `placeholder` goes in place of a regular file at once.
  bool Open(const std::string& path, std::string_view placeholder, std::string& error);
  // Writes `text` whole. A pipe that does not take it waits; once `give_up` says
  // true, at most a second more.
  bool Commit(std::string_view text, const std::function<bool()>& give_up, std::string& error);

  const std::string& path() const { return path_; }

 private:
  bool Replace(std::string_view text, std::string& error);
  bool Overwrite(std::string_view text, std::string& error);

  std::string path_;    // as given, for messages
  std::string target_;  // the regular file renamed onto: the path with links resolved
  Fd stream_;           // a FIFO, pipe or terminal, written in place
};

}  // namespace testkit
