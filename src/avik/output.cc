#include "output.h"

#include <unistd.h>

#include "file_io.h"

namespace avik {

void PrintErr(std::string_view text) {
  WriteAll(STDERR_FILENO, text);
}

bool PrintOut(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text);
}

}  // namespace avik
