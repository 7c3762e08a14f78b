#include "output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "avik_error.h"
#include "file_io.h"

namespace avik {
namespace {

int error_bound_ms = -1;   // no bound
bool error_stuck = false;  // the last bounded write ran out of time

// Writes as much of `bytes` as stderr takes within the bound. Pieces of at most
// PIPE_BUF go out only once poll says there is room, which for a pipe means
// such a piece fits without blocking.
void WriteErrWithin(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(error_stuck ? 0 : error_bound_ms);
  while (!bytes.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd pfd = {STDERR_FILENO, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      error_stuck = true;
      return;
    }
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    error_stuck = false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void BoundErrorWrites(int ms) {
  error_bound_ms = ms;
}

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
  if (error_bound_ms < 0) {
    WriteAll(STDERR_FILENO, shown);
  } else {
    WriteErrWithin(shown);
  }
}

bool PrintOut(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text);
}

}  // namespace avik
