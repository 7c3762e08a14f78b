/*
 * Keeps a record of each tool run and prints the records as one text block per run. Start()
 * appends an entry and returns its index, which Settle() or MarkKilled() later use to fill in how
 * the run ended. Format() chooses the wording from the fields that are set: settled, killed, or
 * still running.
 */
#include "transcript.h"

#include <algorithm>

#include "case_result.h"
#include "text.h"

namespace testkit {

std::string QuotedCommandLine(const Command& command) {
  std::string line = Quote(command.program);
  for (const std::string& arg : command.args) line += ' ' + Quote(arg);
  return line;
}

std::string QuotedExcerpt(std::string_view bytes, size_t limit) {
  // The limit counts raw bytes, before quoting, so the result can be longer than the limit. A cut
  // inside a multi-byte character leaves an incomplete sequence, which Quote() shows as one
  // U+FFFD.
  if (bytes.size() <= limit) return Quote(bytes);
  return Quote(bytes.substr(0, limit)) + " \xE2\x80\xA6 " + std::to_string(bytes.size() - limit) +
         " more bytes";
}

size_t Transcript::Start(const Command& command, std::optional<size_t> stdin_bytes) {
  runs_.push_back(
      {QuotedCommandLine(command), stdin_bytes, std::chrono::steady_clock::now(), {}, {}, {}, {}, {}});
  // The index counts from 0, while Format() numbers the runs from 1.
  return runs_.size() - 1;
}

void Transcript::Settle(size_t run, const ExitStatus& status, const RunResult* streams,
                        std::chrono::steady_clock::time_point ended) {
  // The first settlement stands; a second one, or an unknown number, changes nothing.
  if (run >= runs_.size() || runs_[run].status) return;
  Entry& entry = runs_[run];
  // An end before the start counts as the start, so the duration is not negative.
  entry.duration = std::max(ended, entry.started) - entry.started;
  entry.status = status.Describe();
  if (streams != nullptr) {
    entry.out = QuotedExcerpt(streams->out);
    entry.err = QuotedExcerpt(streams->err);
  }
}

void Transcript::MarkKilled(size_t run, std::chrono::steady_clock::time_point at) {
  if (run < runs_.size() && !runs_[run].status) runs_[run].killed_at = at;
}

std::string Transcript::Format() const {
  std::string text;
  for (size_t i = 0; i < runs_.size(); ++i) {
    const Entry& e = runs_[i];
    text += "run " + std::to_string(i + 1) + ": " + e.command_line + '\n';
    text += "  stdin: ";
    text += e.stdin_bytes ? std::to_string(*e.stdin_bytes) + " bytes" : std::string("inherited");
    text += '\n';
    // A status outranks the kill mark: a run marked as killed and settled later shows its real
    // end.
    if (!e.status && e.killed_at) {
      text += "  killed by the runner after " +
              FormatSeconds(std::max(*e.killed_at, e.started) - e.started) + '\n';
      continue;
    }
    if (!e.status) {
      text += "  still running after " +
              FormatSeconds(std::chrono::steady_clock::now() - e.started) + '\n';
      continue;
    }
    text += "  " + *e.status + " after " + FormatSeconds(e.duration) + '\n';
    // A background run whose streams the case read itself, or that was killed
    // before they ended, has none to show.
    const std::string not_kept = "(not kept: read by the case or cut short)";
    text += "  stdout: " + e.out.value_or(not_kept) + '\n';
    text += "  stderr: " + e.err.value_or(not_kept) + '\n';
  }
  return text;
}

}  // namespace testkit
