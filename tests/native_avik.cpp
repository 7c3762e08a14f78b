// native_avik: the integration suite of avik.
//
// Every case makes its own sandbox home, runs the avik built for this suite as a
// child process bound to that home, and judges exit codes, tokens on stdout and
// stderr, and files. Cases fail by throwing testkit::Failure; the sandbox home
// goes with the case on every way out.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "child_process.h"
#include "fd.h"
#include "line_reader.h"
#include "runner.h"
#include "temp_dir.h"
#include "text.h"

// The tool this build of the suite drives, defined in a one-line source compiled
// per binding, so the suite itself is compiled once for every tool it is bound to.
extern const char kNativeAvikTool[];

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Checked;
using testkit::Command;
using testkit::ExpectContains;
using testkit::ExpectEq;
using testkit::ExpectLacks;
using testkit::Fail;
using testkit::RunResult;

// The length is found by looking for the terminating NUL, so the array has to end in one.
const std::string_view kToolPath = kNativeAvikTool;

// A poll that the tool should end by itself gets this long before the case gives
// up on it, so a broken tool fails its case instead of hanging the run.
constexpr auto kPollGrace = 10s;

// ---------------------------------------------------------------------------
// Fixtures

// P in the host settings: the tool path with forward slashes. A quote or a
// control character would break the JSON, so those are escaped; an ordinary
// path comes out byte for byte.
std::string SettingsPath() {
  // Each byte is handled on its own: C:\a"b becomes C:/a\"b. Bytes from 0x80 up pass unchanged, so
  // UTF-8 in the path survives; the cast to unsigned keeps them from comparing as less than 0x20
  // where char is signed.
  std::string p;
  for (char c : kToolPath) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      p += '/';
    } else if (c == '"') {
      p += "\\\"";
    } else if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      p += "\\u00";
      p += kHex[u >> 4];
      p += kHex[u & 0xf];
    } else {
      p += c;
    }
  }
  return p;
}

// A failure carries the system's own description of the step that failed.
void WriteFile(const fs::path& path, std::string_view text) {
  testkit::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // The steps run in order and stop at the first failure. close() is checked too, because some
  // write errors are reported only then. Release() gives up the descriptor first, so that the
  // destructor does not close it a second time.
  if (!fd.valid() || !testkit::WriteAll(fd, text) || ::close(fd.Release()) != 0) {
    throw fs::filesystem_error("cannot write file", path,
                               std::error_code(errno, std::generic_category()));
  }
}

testkit::TempDir make_home() {
  // CreateOwned() puts this process's id into the folder name. A home left by a suite that was
  // killed can thus be recognised and swept later, while the home of a suite still running stays.
  // The caller has to keep the returned TempDir for as long as the tool uses the home.
  testkit::TempDir home = testkit::TempDir::CreateOwned("native_avik-sandbox-");
  const fs::path claude = home.path() / ".claude";
  fs::create_directories(claude);
  const std::string p = SettingsPath();
  // Both variables hold the same escaped path, with " live" added to the second inside its quotes.
  // The path goes into the JSON as it is, so SettingsPath() has to have escaped it.
  WriteFile(claude / "settings.json",
            "{\"env\":{\"AVIK\":\"" + p + "\",\"LIVE\":\"" + p + " live\"},\"hooks\":{}}");
  WriteFile(claude / "LIVE_AGENT_IDS.json", "{\"ids\":[],\"last_used\":\"\"}");
  return home;
}

// The tool bound to one sandbox home, with nothing else of the suite's
// environment changed.
Command tool_cmd(const fs::path& home) {
  Command cmd;
  cmd.program = std::string(kToolPath);
  // The three variables have to agree: the cases seed and look for perches below `home`/.qvt, so a
  // QVT_HOME pointing elsewhere would part the tool from the files the cases judge.
  cmd.Env("HOME", home.string());
  cmd.Env("USERPROFILE", home.string());
  cmd.Env("QVT_HOME", (home / ".qvt").string());
  return cmd;
}

Command tool_cmd(const fs::path& home, std::initializer_list<std::string_view> args) {
  Command cmd = tool_cmd(home);
  // The arguments are copied into strings, so the views need to live only until this function
  // returns.
  for (std::string_view arg : args) cmd.Arg(std::string(arg));
  return cmd;
}

// A blocking run judged by its start check.
RunResult RunChecked(const Command& cmd, std::string_view start_message) {
  // The exit status is not judged here. A caller that depends on it has to check the returned
  // result, since a tool that starts and then exits with an error comes back like any other.
  return Checked(start_message, [&] { return testkit::Run(cmd); });
}

// A clean-up run: its result, and even a failure to start it, are of no concern.
void RunDiscarded(const Command& cmd) {
  // Only RunError is swallowed, so that a failed clean-up does not turn a passed case into a
  // failed one. Any other exception still reaches the case.
  try {
    testkit::Run(cmd);
  } catch (const testkit::RunError&) {
  }
}

std::string Decoded(const std::string& bytes) { return testkit::DecodeLossy(bytes); }

// The tool's background form: stdin inherited, stdout and stderr piped.
testkit::Child tool_child(const fs::path& home, std::initializer_list<std::string_view> args,
                          std::string_view spawn_message) {
  Command cmd = tool_cmd(home, args);
  // The child is returned while it may still be running. The caller owns it from here and either
  // collects it or watches it with TryWait().
  return Checked(spawn_message, [&] { return testkit::Spawn(cmd); });
}

RunResult CollectPoll(testkit::Child child, std::string_view collect_message) {
  // An empty result means that the time ran out, which is reported apart from an error while
  // collecting. The child is taken by value, so its ownership ends here whatever the outcome.
  std::optional<RunResult> result =
      Checked(collect_message, [&] { return std::move(child).CollectFor(kPollGrace); });
  // The text repeats the length of kPollGrace and has to change with it.
  if (!result) Fail("poll did not end within 10 s");
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Listing cases

// Writes a perch as the tool keeps it, owned by this suite's own live process.
void seed_perch(const fs::path& home, std::string_view id) {
  // The id becomes both a folder name and a JSON value and is not escaped, so it has to be plain
  // text without quotes or slashes.
  const fs::path dir = home / ".qvt/avikery" / id;
  fs::create_directories(dir / "inbox");
  WriteFile(dir / "ready", "");
  // The process id is that of the suite, which is alive while the tool reads the record; the list
  // cases expect the perch to show as ACTIVE. WriteSessionPerch() writes the same fields with a
  // fixed id and a chosen state.
  WriteFile(dir / "info.json",
            "{\"avik_id\":\"" + std::string(id) + "\",\"pid\":" + std::to_string(getpid()) +
                ",\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\","
                "\"session_id\":\"test-session\",\"state\":\"listener\"}");
}

TESTKIT_CASE(native_list_empty) {
  testkit::TempDir home = make_home();
  // No perch is seeded, so the listing itself has to be empty on stdout while the hint goes to
  // stderr.
  RunResult r = RunChecked(tool_cmd(home.path(), {"list"}), "failed to run avik list");
  ExpectEq(r.status.code(), 0, "list empty should exit 0");
  testkit::ExpectEmpty(r.out, "list empty stdout should be empty");
  ExpectContains(Decoded(r.err), "No online listeners. Pass --all to include offline.",
                 "list_empty stderr should contain the LIST-05 hint, got: ");
}

TESTKIT_CASE(native_list_one_default_terse) {
  // Counterpart of the verbose case below: the same kind of perch is seeded, and the two details
  // required there must be missing here. Checking ACTIVE first shows that the perch was listed at
  // all, without which the two absences would prove nothing.
  testkit::TempDir home = make_home();
  seed_perch(home.path(), "listone");
  RunResult r = RunChecked(tool_cmd(home.path(), {"list"}), "failed to run avik list");
  ExpectEq(r.status.code(), 0, "list should exit 0");
  const std::string err = Decoded(r.err);
  ExpectContains(err, "ACTIVE:listone", "default list should contain 'ACTIVE:listone', got: ");
  ExpectLacks(err, "pending=", "default list must NOT contain 'pending=', got: ");
  ExpectLacks(err, "\"avik_id\"",
              "default list must NOT contain info.json dump signature '\"avik_id\"', got: ");
}

TESTKIT_CASE(native_list_one_verbose_full) {
  testkit::TempDir home = make_home();
  seed_perch(home.path(), "listvb");
  RunResult r = RunChecked(tool_cmd(home.path(), {"list", "--verbose"}),
                           "failed to run avik list --verbose");
  ExpectEq(r.status.code(), 0, "list --verbose should exit 0");
  const std::string err = Decoded(r.err);
  ExpectContains(err, "ACTIVE:listvb", "verbose list should contain 'ACTIVE:listvb', got: ");
  ExpectContains(err, "pending=0", "verbose list should contain 'pending=0', got: ");
  // The key comes from the info.json that seed_perch() wrote, so finding it shows that the record
  // was printed.
  ExpectContains(err, "\"avik_id\"",
                 "verbose list should contain info.json dump key '\"avik_id\"', got: ");
}

// ---------------------------------------------------------------------------
// Perch lifecycle cases

TESTKIT_CASE(native_setup) {
  testkit::TempDir home = make_home();
  RunResult r =
      RunChecked(tool_cmd(home.path(), {"setup", "testid"}), "failed to run avik setup testid");
  ExpectEq(r.status.code(), 0, "setup should exit 0");
  ExpectContains(Decoded(r.err), "READY:testid",
                 "setup stderr should contain 'READY:testid', got: ");
  // With an error code, exists() returns false instead of throwing, so an unreadable path fails
  // the check below under its own message.
  std::error_code ec;
  testkit::Expect(fs::exists(home.path() / ".qvt/avikery/testid/ready", ec),
                  "exists(home / \".qvt/avikery/testid/ready\")");
}

TESTKIT_CASE(native_stop_nonexistent) {
  testkit::TempDir home = make_home();
  RunResult r =
      RunChecked(tool_cmd(home.path(), {"stop", "nosuchid"}), "failed to run avik stop nosuchid");
  // Only the token is judged: stopping an id that was never set up still has to report it as
  // stopped. The exit code is left open.
  ExpectContains(Decoded(r.err), "STOPPED:nosuchid",
                 "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: ");
}

TESTKIT_CASE(native_stop_all) {
  testkit::TempDir home = make_home();
  RunResult r =
      RunChecked(tool_cmd(home.path(), {"stop", "--all"}), "failed to run avik stop --all");
  ExpectEq(r.status.code(), 0, "stop --all should exit 0");
  ExpectContains(Decoded(r.err), "STOPPED:all",
                 "stop_all stderr should contain 'STOPPED:all', got: ");
}

// ---------------------------------------------------------------------------
// Session cases, with the delivery cases among them

// One run in a home without any perch, judged by its exit code alone.
void ExpectExitZeroInEmptyHome(std::string_view command, std::string_view start_message,
                               std::string_view exit_message) {
  testkit::TempDir home = make_home();
  RunResult r = RunChecked(tool_cmd(home.path(), {command}), start_message);
  ExpectEq(r.status.code(), 0, exit_message);
}

TESTKIT_CASE(native_cleanup_session_empty) {
  ExpectExitZeroInEmptyHome("cleanup-session", "failed to run avik cleanup-session",
                            "cleanup-session empty should exit 0");
}

TESTKIT_CASE(native_session_resume_empty) {
  ExpectExitZeroInEmptyHome("session-resume", "failed to run avik session-resume",
                            "session-resume empty should exit 0");
}

// A delivery to a freshly set-up perch that must be confirmed.
struct ConfirmedDelivery {
  // The fields are views, which suits the string literals the cases pass. A text built at run time
  // would have to outlive the call to DeliverConfirmed().
  std::string_view target;
  std::string_view sender;
  std::string_view body;
  std::string_view setup_message;
  std::string_view deliver_message;
  std::string_view exit_message;
  std::string_view token_message;
};

void DeliverConfirmed(const ConfirmedDelivery& d) {
  testkit::TempDir home = make_home();
  // Only the start of the setup is checked. A setup that runs but leaves no perch shows up in the
  // delivery below, which needs one.
  RunChecked(tool_cmd(home.path(), {"setup", d.target}), d.setup_message);
  Command deliver = tool_cmd(home.path(), {"deliver", d.target, d.sender});
  deliver.Input(std::string(d.body));
  RunResult r = RunChecked(deliver, d.deliver_message);
  ExpectEq(r.status.code(), 0, d.exit_message);
  // The token is built from the target, so a confirmation for another perch does not count.
  ExpectContains(Decoded(r.err), "SENT:" + std::string(d.target), d.token_message);
  // Reached only when the checks above passed, as a failed one throws. The home is removed either
  // way.
  RunDiscarded(tool_cmd(home.path(), {"stop", d.target}));
}

TESTKIT_CASE(native_deliver) {
  DeliverConfirmed({.target = "recvr",
                    .sender = "senderid",
                    .body = "hello world\n",
                    .setup_message = "setup recvr failed",
                    .deliver_message = "deliver failed",
                    .exit_message = "deliver should exit 0",
                    .token_message = "deliver stderr should contain 'SENT:recvr', got: "});
}

TESTKIT_CASE(native_deliver_no_target) {
  testkit::TempDir home = make_home();
  // No setup comes first, so the target has no perch. Exit code 1 is also what a sender that
  // cannot be resolved gives, so the NO_PERCH token is what tells the two apart.
  Command deliver = tool_cmd(home.path(), {"deliver", "nosuchid", "fromid"});
  deliver.Input("msg\n");
  RunResult r = RunChecked(deliver, "deliver_no_target failed");
  ExpectEq(r.status.code(), 1, "deliver to nonexistent should exit 1");
  ExpectContains(Decoded(r.err), "NO_PERCH:nosuchid",
                 "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: ");
}

TESTKIT_CASE(native_reply) {
  testkit::TempDir home = make_home();
  // The runs up to the reply only prepare the scene, and their exit codes are not looked at. Both
  // perches exist before the message goes from "target" to "replier".
  testkit::Run(tool_cmd(home.path(), {"setup", "replier"}));
  testkit::Run(tool_cmd(home.path(), {"setup", "target"}));
  Command deliver = tool_cmd(home.path(), {"deliver", "replier", "target"});
  deliver.Input("original message\n");
  testkit::Run(deliver);
  // The reply names its addressee first and the replying perch second, as deliver names the target
  // before the sender.
  Command reply = tool_cmd(home.path(), {"reply", "target", "replier"});
  reply.Input("reply body\n");
  RunResult r = RunChecked(reply, "reply failed");
  const std::string err = Decoded(r.err);
  // Either token passes, so this case accepts that no message was found to answer. It does not
  // prove that the reply arrived.
  if (err.find("REPLIED:") == std::string::npos && err.find("NO_MESSAGES:") == std::string::npos) {
    Fail("reply stderr should contain REPLIED or NO_MESSAGES, got: " + err);
  }
  RunDiscarded(tool_cmd(home.path(), {"stop", "replier"}));
  RunDiscarded(tool_cmd(home.path(), {"stop", "target"}));
}

// A perch record as a session writes it, owned by a process that is gone.
void WriteSessionPerch(const fs::path& root, std::string_view id, std::string_view state) {
  const fs::path dir = root / id;
  fs::create_directories(dir / "inbox");
  WriteFile(dir / "ready", "");
  WriteFile(dir / "info.json",
            "{\"avik_id\":\"" + std::string(id) +
                "\",\"pid\":999999,\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\","
                "\"session_id\":\"test-session\",\"state\":\"" +
                std::string(state) + "\"}");
}

TESTKIT_CASE(native_session_resume_skip_worker) {
  testkit::TempDir home = make_home();
  const fs::path root = home.path() / ".qvt/avikery";
  fs::create_directories(root);
  // The two records differ in their id and state only, so whatever sets them apart in the output
  // has to come from those.
  WriteSessionPerch(root, "testbird", "listener");
  WriteSessionPerch(root, "testbird-w1", "working");
  Command resume = tool_cmd(home.path(), {"session-resume"});
  resume.Input("");
  RunResult r = RunChecked(resume, "failed to run avik session-resume");
  const std::string out = Decoded(r.out);
  // The name "testbird" is also a part of "testbird-w1", so this check alone would pass on the
  // worker's line. Together with the next one it shows that the normal perch itself is listed.
  ExpectContains(out, "testbird", "session-resume should include normal perch 'testbird', got: ");
  ExpectLacks(out, "testbird-w1",
              "session-resume should NOT include worker perch 'testbird-w1', got: ");
}

// ---------------------------------------------------------------------------
// Poll cases

TESTKIT_CASE(native_poll_and_deliver) {
  testkit::TempDir home = make_home();
  testkit::Child poll =
      tool_child(home.path(), {"poll", "p2ptest", "--setup", "--once"}, "failed to spawn poll");
  // The poll creates its own perch through --setup, and the delivery needs that perch to be there.
  // The pause gives the poll time to make it.
  std::this_thread::sleep_for(500ms);
  Command deliver = tool_cmd(home.path(), {"deliver", "p2ptest", "sender"});
  deliver.Input("hello via tcp\n");
  RunResult sent = RunChecked(deliver, "deliver failed");
  // Checked before the poll is collected, so a delivery that went wrong is reported as such and
  // not as a poll that ran out of time.
  ExpectContains(Decoded(sent.err), "SENT:p2ptest", "deliver should confirm SENT:p2ptest, got: ");
  RunResult polled = CollectPoll(std::move(poll), "failed to wait for poll");
  ExpectContains(Decoded(polled.out), "hello via tcp",
                 "poll should have received the message, got stdout: ");
}

// The stdout of a poll, copied line by line by a reader thread while the case
// looks at it only through snapshots.
class CaptureBuffer {
 public:
  void AppendLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    // The reader has stripped the line ending, so one line feed is put back: text that came with
    // CR LF is stored with LF.
    text_.append(line);
    text_ += '\n';
  }
  void Finish() {
    {
      // The flag is set under the lock; otherwise a waiter could test it, miss the change, and go
      // to sleep after the notification. Notifying outside the lock lets the woken thread take the
      // mutex at once.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  }
  bool WaitFinished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep as well, so a Finish() that came earlier is
    // not missed, and a spurious wake-up does not end the wait. False means that the limit passed
    // unfinished.
    return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
  }
  std::string Snapshot() const {
    // A copy is returned, so the case can search it without holding the lock while the reader goes
    // on appending.
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::string text_;
  bool finished_ = false;
};

// Stops at the end of the stream, at a read error, or at the first line that is
// not UTF-8; a line loses its line feed and a carriage return before it.
void ReadPollLines(testkit::Fd out, std::shared_ptr<CaptureBuffer> buffer) {
  testkit::LineReader reader(std::move(out));
  std::string line;
  while (reader.Next(line)) {
    // The ill-formed line is dropped and nothing after it is read, so the captured text may end
    // before the stream does.
    if (!testkit::IsValidUtf8(line)) break;
    // The line feed has to go first, since only then can the carriage return be last: "a\r\n"
    // becomes "a". A last line without a line feed is kept too.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buffer->AppendLine(line);
  }
  // Each way out of the loop leads here. Without it WaitFinished() would run to its limit even
  // though the stream had ended.
  buffer->Finish();
}

// The reader owns only its pipe end and a share of the buffer, so on a failure
// path the case can leave it to finish by itself.
class ReaderThread {
 public:
  explicit ReaderThread(std::thread thread) : thread_(std::move(thread)) {}
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread() {
    // Destroying a std::thread that is still joinable ends the whole process, so a thread that was
    // not joined is let go. That is the path taken when a check throws between the start of the
    // reader and Join().
    if (thread_.joinable()) thread_.detach();
  }
  // Blocks for as long as the reader runs. The case calls it only after WaitFinished() returned
  // true, when the thread has little left to do.
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};

std::string Quoted(const CaptureBuffer& buffer) { return testkit::Quote(buffer.Snapshot()); }

RunResult Send(const fs::path& home, std::initializer_list<std::string_view> args,
               std::string body, std::string_view start_message,
               std::string_view exit_message) {
  Command send = tool_cmd(home, args);
  send.Input(std::move(body));
  RunResult r = RunChecked(send, start_message);
  // The tool's stderr is added to the message, so `exit_message` should end with a lead-in such as
  // "stderr: ".
  ExpectEq(r.status.code(), 0, std::string(exit_message) + Decoded(r.err));
  return r;
}

// True when the poll ended with exit code 0 before the deadline; probes every
// 100 ms, the first time at once.
bool AwaitCleanExit(testkit::Child& poll, std::chrono::steady_clock::time_point deadline) {
  // False means only that the deadline passed with the poll still running. An end other than exit
  // code 0 fails the case here. The deadline is tested before each probe, so one that has already
  // passed gives false without a probe.
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<testkit::ExitStatus> status =
        Checked("try_wait failed", [&] { return poll.TryWait(); });
    if (status && status->code() == 0) return true;
    if (status) Fail("poll should exit successfully; got: " + status->Describe());
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TESTKIT_CASE(deferred_send_does_not_wake_idle_poll) {
  // The poll has to sleep through a deferred message and wake on a normal one, handing over both.
  // The case therefore runs in two halves: after the deferred send the poll must still be running
  // with nothing printed, and after the normal send it must exit by itself.
  testkit::TempDir home = make_home();
  testkit::Child poll = tool_child(home.path(), {"poll", "parent", "--setup", "--once"},
                                   "failed to spawn poll parent");
  // The stream is taken from the child so that the reader thread can empty it while the poll runs.
  // That lets the case look at the output without waiting for the poll to end.
  testkit::Fd out = poll.TakeStdout();
  if (!out.valid()) Fail("poll stdout missing");
  auto buffer = std::make_shared<CaptureBuffer>();
  ReaderThread reader(std::thread(ReadPollLines, std::move(out), buffer));

  std::this_thread::sleep_for(500ms);
  Send(home.path(), {"send", "parent", "notifier", "--deferred"}, "DEFERRED_NOTICE\n",
       "avik send --deferred failed", "avik send --deferred should exit 0; stderr: ");
  // Time for a wrong wake-up to show itself. A shorter pause would weaken the two checks that
  // follow, as they prove only that nothing happened until then.
  std::this_thread::sleep_for(1500ms);
  // An empty status means that the poll is still running, which is the outcome wanted here.
  if (auto status = Checked("try_wait failed", [&] { return poll.TryWait(); })) {
    Fail("poll child exited early after deferred send (status: " + status->Describe() +
         "); stdout captured: " + Quoted(*buffer));
  }
  if (buffer->Snapshot().find("DEFERRED_NOTICE") != std::string::npos) {
    Fail("deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: " +
         Quoted(*buffer));
  }

  Send(home.path(), {"send", "parent", "notifier"}, "REAL_MESSAGE\n", "avik send failed",
       "avik send (normal) should exit 0; stderr: ");
  if (!AwaitCleanExit(poll, std::chrono::steady_clock::now() + 2s)) {
    // The poll is stopped and waited for before the case fails. An error on the way is swallowed,
    // so that the failure reported is the missing wake-up and not the clean-up.
    try {
      poll.Terminate();
      poll.Wait();
    } catch (const testkit::RunError&) {
    }
    Fail("normal send did not wake poll within 2 s; captured stdout: " + Quoted(*buffer));
  }
  // The exit is seen by this thread and the end of the output by the reader, in no fixed order.
  // Without this wait the snapshot below could miss the last lines.
  if (!buffer->WaitFinished(kPollGrace)) {
    Fail("poll stdout did not end within 10 s after the poll exited; captured stdout: " +
         Quoted(*buffer));
  }
  reader.Join();
  const std::string captured = buffer->Snapshot();
  const std::string quoted = testkit::Quote(captured);
  if (captured.find("REAL_MESSAGE") == std::string::npos) {
    Fail("poll must deliver REAL_MESSAGE on normal send; got: " + quoted);
  }
  if (captured.find("DEFERRED_NOTICE") == std::string::npos) {
    Fail("on wake, poll should drain all messages incl. deferred; got: " + quoted);
  }
}

TESTKIT_CASE(native_spool_fallback) {
  testkit::TempDir home = make_home();
  RunChecked(tool_cmd(home.path(), {"setup", "spooltest"}), "setup spooltest failed");
  // No poll is running at this point, so the message has to be kept somewhere until the poll
  // started below picks it up.
  Command deliver = tool_cmd(home.path(), {"deliver", "spooltest", "sender2"});
  deliver.Input("spooled message\n");
  RunResult sent = RunChecked(deliver, "deliver to spooltest failed");
  ExpectEq(sent.status.code(), 0, "");
  testkit::Child poll = tool_child(home.path(), {"poll", "spooltest", "--once"},
                                   "failed to spawn poll for spool test");
  RunResult polled = CollectPoll(std::move(poll), "failed to wait for poll spool");
  const std::string out = Decoded(polled.out);
  // The body or the reply marker with the sender's id is enough; the case fails only when both are
  // missing.
  if (out.find("spooled message") == std::string::npos &&
      out.find("__REPLY_TO__:sender2") == std::string::npos) {
    Fail("poll should have received the spooled message, got stdout: " + out);
  }
}

// ---------------------------------------------------------------------------
// Identity resolution cases, with the two-argument delivery among them

// One check of a main run's stderr: the token must be there, or must not.
struct StderrCheck {
  bool must_contain;
  std::string_view token;
  std::string_view message;
};

// The one shape of every resolution case: an optional perch set up first, a main
// run without AVIK_SESSION_ID, its checks in order, and the perch stopped last.
struct ResolutionCase {
  // The defaults let a case name only the fields it needs. The two lists refer to arrays that
  // belong to the braces of the call, so a case written in the call is good for that call and must
  // not be stored.
  std::optional<std::string_view> setup_id = std::nullopt;
  std::initializer_list<std::string_view> args = {};
  std::optional<std::string_view> input = std::nullopt;
  std::string_view start_message = {};
  std::optional<std::string_view> exit_message = std::nullopt;  // exit code 1 expected
  std::initializer_list<StderrCheck> checks = {};
};

void RunResolutionCase(const ResolutionCase& c) {
  testkit::TempDir home = make_home();
  if (c.setup_id) RunChecked(tool_cmd(home.path(), {"setup", *c.setup_id}), "setup failed");
  Command main_run = tool_cmd(home.path(), c.args);
  // tool_cmd() leaves the rest of the suite's environment in place, so a session id set around the
  // suite would reach the tool and could change how it resolves the perch. It is removed for the
  // main run only; setup and stop keep it.
  main_run.Unset("AVIK_SESSION_ID");
  if (c.input) main_run.Input(std::string(*c.input));
  RunResult r = RunChecked(main_run, c.start_message);
  // Without an exit message the exit code is not judged at all, and only the checks on stderr
  // count.
  if (c.exit_message) ExpectEq(r.status.code(), 1, *c.exit_message);
  const std::string err = Decoded(r.err);
  for (const StderrCheck& check : c.checks) {
    if (check.must_contain) {
      ExpectContains(err, check.token, check.message);
    } else {
      ExpectLacks(err, check.token, check.message);
    }
  }
  if (c.setup_id) RunDiscarded(tool_cmd(home.path(), {"stop", *c.setup_id}));
}

constexpr std::string_view kResolutionError = "Could not determine your perch";

TESTKIT_CASE(native_deliver_without_from_arg_resolution_error) {
  // The target is set up, so the missing sender is the one thing left to fail. Otherwise NO_PERCH,
  // which also exits with 1, could be the reason.
  RunResolutionCase({
      .setup_id = "targetid",
      .args = {"deliver", "targetid"},
      .input = "test message\n",
      .start_message = "deliver without from failed",
      .exit_message = "deliver without from should exit 1 when resolution fails",
      .checks = {{true, kResolutionError,
                  "deliver without from stderr should contain resolution error, got: "},
                 {true, "avik send", "error should contain command hint, got: "}},
  });
}

TESTKIT_CASE(native_deliver_with_both_args_backward_compat) {
  DeliverConfirmed({.target = "recvbc",
                    .sender = "frombc",
                    .body = "compat test\n",
                    .setup_message = "setup failed",
                    .deliver_message = "deliver with both args failed",
                    .exit_message = "deliver with both args should exit 0",
                    .token_message = "deliver with both args should succeed, got: "});
}

TESTKIT_CASE(native_reply_without_my_id_resolution_error) {
  RunResolutionCase({
      .args = {"reply", "sometarget"},
      .input = "reply body\n",
      .start_message = "reply without my_id failed",
      .exit_message = "reply without my_id should exit 1 when resolution fails",
      .checks = {{true, kResolutionError,
                  "reply without my_id should show resolution error, got: "}},
  });
}

TESTKIT_CASE(native_send_without_from_resolution_error) {
  // The target is never set up, yet the error expected is the one about the caller's own perch, so
  // that one has to be reported even when the target is unknown.
  RunResolutionCase({
      .args = {"send", "sometarget"},
      .input = "send body\n",
      .start_message = "send without from failed",
      .exit_message = "send without from should exit 1 when resolution fails",
      .checks = {{true, kResolutionError, "send without from should show resolution error, got: "}},
  });
}

TESTKIT_CASE(native_reboot_without_id_resolution_error) {
  RunResolutionCase({
      .args = {"reboot"},
      .start_message = "reboot without id failed",
      .exit_message = "reboot without id should exit 1 when resolution fails",
      .checks = {{true, kResolutionError, "reboot without id should show resolution error, got: "}},
  });
}

constexpr std::string_view kCommuneUsage =
    "commune without self_id should not produce a usage error of the argument parser, got: ";

TESTKIT_CASE(native_live_commune_without_self_id_resolution_error) {
  // One argument follows the command, and it must not be turned down as wrong usage. Both
  // spellings of the word are looked for, and the exit code is left open because no exit message
  // is given.
  RunResolutionCase({
      .args = {"live", "commune", "hello"},
      .input = "world",
      .start_message = "commune without self_id failed",
      .checks = {{false, "Usage:", kCommuneUsage}, {false, "usage:", kCommuneUsage}},
  });
}

TESTKIT_CASE(native_live_commune_with_explicit_id) {
  // Here the single argument is the id of a perch that exists, with the message on stdin. Only a
  // usage error fails the case.
  RunResolutionCase({
      .setup_id = "communer",
      .args = {"live", "commune", "communer"},
      .input = "my commune message",
      .start_message = "commune with explicit id failed",
      .checks = {{false, "Usage:", "commune with explicit id should not produce usage error, got: "}},
  });
}

TESTKIT_CASE(native_live_psyche_download_without_self_id_resolution_error) {
  RunResolutionCase({
      .args = {"live", "psyche-download"},
      .start_message = "psyche-download without self_id failed",
      .exit_message = "psyche-download without self_id should exit 1 when resolution fails",
      .checks = {{true, kResolutionError,
                  "psyche-download without self_id should show resolution error, got: "},
                 {false, "Usage:",
                  "psyche-download should not show a usage error of the argument parser, got: "}},
  });
}

TESTKIT_CASE(native_live_signoff_with_true_as_first_arg) {
  // The word "true" stands where an id could, and the tool is still expected to look for the
  // caller's perch. Requiring the resolution error and forbidding "Usage:" shows that the argument
  // got past the parser.
  RunResolutionCase({
      .args = {"live", "signoff", "true"},
      .start_message = "signoff true failed",
      .exit_message = "signoff true should exit 1 when resolution fails",
      .checks = {{true, kResolutionError,
                  "signoff true should attempt resolution and show error, got: "},
                 {false, "Usage:",
                  "signoff true should not show a usage error of the argument parser, got: "}},
  });
}

// ---------------------------------------------------------------------------
// Entry point

// In ascending byte order of the names.
constexpr testkit::CaseRecord kCases[] = {
    TESTKIT_ROW(deferred_send_does_not_wake_idle_poll),
    TESTKIT_ROW(native_cleanup_session_empty),
    TESTKIT_ROW(native_deliver),
    TESTKIT_ROW(native_deliver_no_target),
    TESTKIT_ROW(native_deliver_with_both_args_backward_compat),
    TESTKIT_ROW(native_deliver_without_from_arg_resolution_error),
    TESTKIT_ROW(native_list_empty),
    TESTKIT_ROW(native_list_one_default_terse),
    TESTKIT_ROW(native_list_one_verbose_full),
    TESTKIT_ROW(native_live_commune_with_explicit_id),
    TESTKIT_ROW(native_live_commune_without_self_id_resolution_error),
    TESTKIT_ROW(native_live_psyche_download_without_self_id_resolution_error),
    TESTKIT_ROW(native_live_signoff_with_true_as_first_arg),
    TESTKIT_ROW(native_poll_and_deliver),
    TESTKIT_ROW(native_reboot_without_id_resolution_error),
    TESTKIT_ROW(native_reply),
    TESTKIT_ROW(native_reply_without_my_id_resolution_error),
    TESTKIT_ROW(native_send_without_from_resolution_error),
    TESTKIT_ROW(native_session_resume_empty),
    TESTKIT_ROW(native_session_resume_skip_worker),
    TESTKIT_ROW(native_setup),
    TESTKIT_ROW(native_spool_fallback),
    TESTKIT_ROW(native_stop_all),
    TESTKIT_ROW(native_stop_nonexistent),
};

}  // namespace

// The runner is given the table and nothing else, so a new case also needs its TESTKIT_ROW there,
// at its place in the byte order of the names. What RunCases() returns becomes the exit code of
// the suite.
int main(int argc, char** argv) { return testkit::RunCases(argc, argv, kCases); }
