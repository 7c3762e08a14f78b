#include "run_style.h"

#include <string_view>

#include "terminal_face.h"

namespace testkit {
namespace {

bool Set(const char* value) {
  return value != nullptr && *value != '\0';
}

// A terminal that takes escape sequences: $TERM is set and not "dumb" (an
// editor's shell, a log viewer).
bool CapableTerminal(const EnvLookup& getenv) {
  const char* term = getenv("TERM");
  return Set(term) && std::string_view(term) != "dumb";
}

// Under auto: NO_COLOR (non-empty) turns colour off, CLICOLOR_FORCE (not "0") on,
// a dumb or unnamed terminal and CLICOLOR=0 off.
bool UseColour(ColourChoice choice, bool terminal, const EnvLookup& getenv) {
  if (choice != ColourChoice::kAuto) return choice == ColourChoice::kAlways;
  if (Set(getenv("NO_COLOR"))) return false;
  if (const char* force = getenv("CLICOLOR_FORCE"); Set(force) && std::string_view(force) != "0") {
    return true;
  }
  if (!CapableTerminal(getenv)) return false;
  if (const char* clicolor = getenv("CLICOLOR"); clicolor != nullptr && std::string_view(clicolor) == "0") {
    return false;
  }
  return terminal;
}

}  // namespace

ReportStyle StyleOf(const RunnerOptions& options, const RunnerIo& io,
                    std::optional<std::uint64_t> shuffle_seed, unsigned threads) {
  ReportStyle style;
  style.format = options.format;
  style.colour = UseColour(options.colour, io.colour, io.getenv);
  style.names_first = threads == 1;
  style.show_output = options.show_output;
  style.flaky_fails = options.flaky_fails;
  style.retries = options.retries;
  style.shuffle_seed = shuffle_seed;
  style.face = options.format == ReportFormat::kPretty && io.terminal_width && style.colour;
  style.utf8 = Utf8Locale(io.getenv("LC_ALL"), io.getenv("LC_CTYPE"), io.getenv("LANG"));
  // What a case prints at once would share the bottom line with it, and a dumb
  // terminal would print its escape sequences, even with colour forced.
  if (style.face && options.status_line && !options.nocapture && CapableTerminal(io.getenv)) {
    style.live_width = [width = io.terminal_width, foreground = io.in_foreground] {
      return !foreground || foreground() ? width() : 0u;
    };
  }
  return style;
}

}  // namespace testkit
