// The cost of testkit's blocking run over the least a program can do to run a
// child with its stdin fed and both output streams captured.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";
const std::string kInput = "hello\n";

void BM_TestkitRun(benchmark::State& state) {
  testkit::Command command{kProgram, {}, {}, {}};
  command.Input(kInput);
  for (auto _ : state) {
    testkit::RunResult r = testkit::Run(command);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TestkitRun)->UseRealTime();

void ReadToEnd(int fd, std::string& out) {
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
}

// The same work without threads, checks or an environment copy: pipes, spawn,
// write, read both streams one after the other, wait.
void BM_BarePosixSpawn(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  for (auto _ : state) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    if (::posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    (void)!::write(in[1], kInput.data(), kInput.size());
    ::close(in[1]);
    std::string out_bytes, err_bytes;
    ReadToEnd(out[0], out_bytes);
    ReadToEnd(err[0], err_bytes);
    ::close(out[0]);
    ::close(err[0]);
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

}  // namespace
