/*
 * Runs the real tool for the faults, either in place of this process or as a child whose result
 * comes back to be altered. The child runs share one command builder and differ in what feeds
 * stdin and when stdout is seen. ReadStdin drains descriptor 0, so a body the tool should still
 * get must then go through RunRealWithInput.
 */
#include "real_tool.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>

#include "fd.h"
#include "line_reader.h"
#include "run_error.h"

namespace avik_fault {
namespace {

constexpr const char* kRealTool = AVIK_REAL_TOOL;

testkit::Command RealCommand(std::vector<std::string> args) {
  testkit::Command cmd;
  cmd.program = kRealTool;
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

void ExecReal(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kRealTool));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(kRealTool, argv.data());
  throw testkit::ErrnoError(std::string("cannot execute ") + kRealTool, errno);
}

testkit::RunResult RunReal(std::vector<std::string> args) {
  return testkit::Spawn(RealCommand(std::move(args))).Collect();
}

testkit::RunResult RunRealWithInput(std::vector<std::string> args, std::string input) {
  testkit::Command cmd = RealCommand(std::move(args));
  cmd.Input(std::move(input));
  return testkit::Run(cmd);
}

testkit::RunResult StreamReal(std::vector<std::string> args,
                              const std::function<void(std::string_view)>& on_line) {
  testkit::Child child = testkit::Spawn(RealCommand(std::move(args)));
  std::thread relay([&on_line, out = child.TakeStdout()]() mutable {
    testkit::LineReader reader(std::move(out));
    std::string line;
    while (reader.Next(line)) on_line(line);
  });
  try {
    // Collected while the relay drains stdout: joining first would leave stderr unread, and a tool
    // blocked on a full pipe would never close its stdout.
    testkit::RunResult rest = std::move(child).Collect();
    relay.join();
    return rest;
  } catch (...) {
    // The relay ends only when the tool's stdout closes, that is, when it is gone.
    child.Terminate();
    // Joined before the rethrow, since destroying a joinable thread calls std::terminate and the
    // relay still uses on_line.
    relay.join();
    throw;
  }
}

std::string ReadStdin() {
  testkit::Fd in(STDIN_FILENO);
  std::string body = testkit::ReadAll(in);
  // Gives up ownership so that the destructor does not close descriptor 0.
  in.Release();
  return body;
}

void Emit(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void EndAs(const testkit::ExitStatus& status) {
  if (status.signal() != 0) {
    ::signal(status.signal(), SIG_DFL);
    ::kill(::getpid(), status.signal());
    // Reached only if the signal did not end the process, as when it is blocked; SIGTERM, 15, then
    // gives 143.
    std::_Exit(128 + status.signal());
  }
  std::_Exit(status.code());
}

}  // namespace avik_fault
