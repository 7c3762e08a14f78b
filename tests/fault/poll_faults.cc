// Faults of poll and send, the commands whose timing the suite judges. A poll's
// output is relayed line by line the moment the real poll writes it, never held
// back, so the suite sees it at the time it would see the real one.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "faults.h"
#include "fd.h"
#include "real_tool.h"

namespace avik_fault {
namespace {

using testkit::ExitStatus;
using testkit::RunResult;

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

bool IsPoll(const Invocation& inv) {
  return inv.Command() == "poll";
}
bool IsDeferredSend(const Invocation& inv) {
  return inv.Command() == "send" && inv.Has("--deferred");
}
bool IsNormalSend(const Invocation& inv) {
  return inv.Command() == "send" && !inv.Has("--deferred");
}

// Where a poll of this perch left its process id for a deferred send to find.
std::filesystem::path PollPidFile(const std::string& perch) {
  return HomeDir() / ("avik_faulty-poll-" + perch + ".pid");
}

// A deferred send that says it queued the message, yet stores nothing.
RunResult DropDeferred(const Invocation& inv) {
  ReadStdin();
  return {ExitStatus::Exited(0), "", "SENT:" + inv.Positional(0) + "\n"};
}

// --- poll output

RunResult PollMarkerOnly(const Invocation& inv) {
  return StreamReal(inv.args, [](std::string_view line) {
    if (line.starts_with(kReplyTo)) Emit(STDOUT_FILENO, line);
  });
}

RunResult PollOnStderr(const Invocation& inv) {
  return StreamReal(inv.args, [](std::string_view line) { Emit(STDERR_FILENO, line); });
}

RunResult PollExit1(const Invocation& inv) {
  RunResult r = StreamReal(inv.args, [](std::string_view line) { Emit(STDOUT_FILENO, line); });
  r.status = ExitStatus::Exited(1);
  return r;
}

// Relayed rather than replaced by the real poll: a reader that stops at the bad
// line closes the pipe, and the real poll would end early on noticing that.
RunResult PollBadUtf8Line(const Invocation& inv) {
  Emit(STDOUT_FILENO, "\xff\xfe not UTF-8\n");
  return StreamReal(inv.args, [](std::string_view line) { Emit(STDOUT_FILENO, line); });
}

// With the deferred message dropped as well, so that the suite fails and shows
// what it captured of the CRLF lines.
RunResult PollCrlf(const Invocation& inv) {
  if (IsDeferredSend(inv)) return DropDeferred(inv);
  return StreamReal(inv.args, [](std::string_view line) {
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      Emit(STDOUT_FILENO, std::string(line) + "\r\n");
    } else {
      Emit(STDOUT_FILENO, line);
    }
  });
}

// An off-by-one: every line loses its last character before the line feed.
RunResult PollLineOneShort(const Invocation& inv) {
  return StreamReal(inv.args, [](std::string_view line) {
    if (line.ends_with('\n') && line.size() > 1) {
      Emit(STDOUT_FILENO, std::string(line.substr(0, line.size() - 2)) + "\n");
    } else {
      Emit(STDOUT_FILENO, line);
    }
  });
}

RunResult PollDropsReplyTo(const Invocation& inv) {
  return StreamReal(inv.args, [](std::string_view line) {
    if (!line.starts_with(kReplyTo)) Emit(STDOUT_FILENO, line);
  });
}

// Relayed with every line feed held back until the next line comes, so the last
// line ends without one: a sound poll may end that way.
RunResult PollLastLineUnterminated(const Invocation& inv) {
  bool held = false;
  return StreamReal(inv.args, [&held](std::string_view line) {
    if (held) Emit(STDOUT_FILENO, "\n");
    held = line.ends_with('\n');
    if (held) line.remove_suffix(1);
    Emit(STDOUT_FILENO, line);
  });
}

RunResult PollIgnoresOnce(const Invocation& inv) {
  ExecReal(inv.Without("--once"));
}

// --- send

RunResult DeferredWakes(const Invocation& inv) {
  ExecReal(inv.Without("--deferred"));
}

// The deferred path stores the body one character short of its line feed.
RunResult DeferredBodyOneShort(const Invocation& inv) {
  std::string body = ReadStdin();
  if (body.size() > 1 && body.ends_with('\n')) body.erase(body.size() - 2, 1);
  return RunRealWithInput(inv.args, body);
}

RunResult NormalSendNoWake(const Invocation& inv) {
  ExecReal(inv.With("--deferred"));
}

// The poll notes its process id and becomes the real poll; the deferred send is
// stored as it should be, and also written straight onto that poll's stdout.
RunResult DeferredPrintedAtOnce(const Invocation& inv) {
  if (IsPoll(inv)) {
    std::ofstream(PollPidFile(inv.Positional(0))) << ::getpid();
    ExecReal(inv.args);
  }
  const std::string body = ReadStdin();
  RunResult r = RunRealWithInput(inv.args, body);
  std::string pid;
  std::ifstream(PollPidFile(inv.Positional(0))) >> pid;
  if (!pid.empty()) {
    testkit::Fd poll_out(::open(("/proc/" + pid + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
    if (poll_out.valid()) {
      testkit::WriteAll(poll_out, std::string(kReplyTo) + inv.Positional(1) + "\n" + body);
    }
  }
  return r;
}

constexpr Fault kFaults[] = {
    {"poll_marker_only", IsPoll, PollMarkerOnly},
    {"poll_on_stderr", IsPoll, PollOnStderr},
    {"poll_exit_1", IsPoll, PollExit1},
    {"poll_bad_utf8_line", IsPoll, PollBadUtf8Line},
    {"poll_crlf", [](const Invocation& i) { return IsPoll(i) || IsDeferredSend(i); }, PollCrlf},
    {"poll_ignores_once", IsPoll, PollIgnoresOnce},
    {"poll_line_one_short", IsPoll, PollLineOneShort},
    {"poll_drops_reply_to", IsPoll, PollDropsReplyTo},
    {"poll_last_line_unterminated", IsPoll, PollLastLineUnterminated},
    {"deferred_body_one_short", IsDeferredSend, DeferredBodyOneShort},
    {"deferred_wakes", IsDeferredSend, DeferredWakes},
    {"deferred_printed_at_once", [](const Invocation& i) { return IsPoll(i) || IsDeferredSend(i); },
     DeferredPrintedAtOnce},
    {"deferred_dropped", IsDeferredSend, DropDeferred},
    {"normal_send_no_wake", IsNormalSend, NormalSendNoWake},
};

}  // namespace

std::span<const Fault> PollFaults() {
  return kFaults;
}

}  // namespace avik_fault
