// The cost of testkit's blocking run over the least a program can do to run a
// child with its stdin fed and both output streams captured.

#include <benchmark/benchmark.h>

#include <string>

#include "child_process.h"
#include "spawn_floor.h"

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

// The same work without threads, checks or an environment copy: pipes, spawn,
// write, read both streams one after the other, wait.
void BM_BarePosixSpawn(benchmark::State& state) {
  bench::Environ env;
  const std::vector<std::string> argv = {kProgram};
  for (auto _ : state) {
    bench::Outcome outcome = bench::SpawnAndWait(argv, env.get(), kInput);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

}  // namespace
