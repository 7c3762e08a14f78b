#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "avik_error.h"
#include "file_io.h"

namespace avik {

void PrintErr(std::string_view text) {
  // Every line goes through the escaper here, whoever made it: file names, ids,
  // paths from the environment and stored records all reach stderr, and none of
  // them may move a terminal's cursor or retitle it. Escaped text passes
  // unchanged, so lines made by EscapeForDisplay earlier are not escaped twice.
  std::string shown;
  shown.reserve(text.size());
  for (size_t start = 0; start < text.size();) {
    size_t eol = text.find('\n', start);
    shown += EscapeForDisplay(text.substr(start, std::min(eol, text.size()) - start));
    if (eol == std::string_view::npos) break;
    shown += '\n';
    start = eol + 1;
  }
  WriteAll(STDERR_FILENO, shown);
}

bool PrintOut(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text);
}

}  // namespace avik
