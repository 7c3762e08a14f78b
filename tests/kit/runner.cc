#include "runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "available_cpus.h"
#include "case_pool.h"
#include "interruption.h"
#include "junit.h"
#include "report.h"
#include "runner_io.h"
#include "runner_options.h"
#include "selection.h"

namespace testkit {
namespace {

constexpr int kAllPassed = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadOptions = 2;

std::string ProgramName(std::span<const std::string> args) {
  if (args.empty()) return "tests";
  const std::string& path = args[0];
  return path.substr(path.find_last_of('/') + 1);
}

// Opens (creating, not truncating) the report file before anything runs, so a
// path that cannot be written is a usage error, not a lost report after the run.
bool CanWriteJunit(const std::string& path, std::ostream& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    err << "error: cannot write JUnit report to " << path << ": " << std::strerror(errno) << '\n';
    return false;
  }
  ::close(fd);
  return true;
}

bool WriteJunitFile(const std::string& path, std::string_view suite,
                    const std::vector<CaseResult>& results, std::chrono::nanoseconds wall,
                    std::ostream& err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) WriteJunit(file, suite, results, wall);
  file.close();
  if (!file) {
    err << "error: cannot write JUnit report to " << path << '\n';
    return false;
  }
  return true;
}

int Execute(const RunnerOptions& options, std::span<const CaseRecord> cases,
            const std::vector<size_t>& selected, const ShardSpec& shard, const RunnerIo& io,
            const std::string& program) {
  std::optional<std::string> junit = options.junit_path;
  if (!junit) {
    if (const char* xml = io.getenv("XML_OUTPUT_FILE"); xml != nullptr && *xml != '\0') junit = xml;
  }
  if (junit && !CanWriteJunit(*junit, io.err)) return kBadOptions;
  std::string error;
  if (!TouchStatusFiles(shard, error)) {
    io.err << "error: " << error << '\n';
    return kSomeFailed;
  }
  PoolOptions pool;
  pool.threads = options.test_threads.value_or(AvailableCpus());
  pool.nocapture = options.nocapture;
  if (options.timeout_seconds) pool.timeout = std::chrono::seconds(*options.timeout_seconds);
  pool.notice_interval = io.notice_interval;
  pool.stop = io.stop;

  Reporter reporter(io.out, io.colour);
  reporter.Running(selected.size());
  auto start = std::chrono::steady_clock::now();
  std::vector<CaseResult> results = RunCasePool(cases, selected, pool, reporter);
  auto wall = std::chrono::steady_clock::now() - start;
  const int signal = io.stop != nullptr ? io.stop->signal() : 0;
  reporter.Summary(results, wall, signal);

  bool all_passed = true;
  for (const CaseResult& r : results) all_passed = all_passed && (r.passed || r.ignored);
  const bool written = !junit || WriteJunitFile(*junit, program, results, wall, io.err);
  if (signal != 0) return 128 + signal;
  if (!written) return kSomeFailed;
  return all_passed ? kAllPassed : kSomeFailed;
}

}  // namespace

int RunCasesWith(std::span<const std::string> args, std::span<const CaseRecord> cases,
                 const RunnerIo& io) {
  std::string program = ProgramName(args);
  std::string error;
  std::optional<RunnerOptions> options =
      ParseRunnerOptions(args.empty() ? args : args.subspan(1), error);
  if (!options) {
    io.err << "error: " << error << "\n\n" << RunnerUsage(program);
    return kBadOptions;
  }
  if (options->help) {
    io.out << RunnerUsage(program);
    return kAllPassed;
  }
  std::optional<ShardSpec> shard = ReadShardSpec(io.getenv, error);
  if (!shard) {
    io.err << "error: " << error << '\n';
    return kSomeFailed;
  }
  std::vector<size_t> selected = ApplyShard(SelectCases(cases, *options), *shard);
  if (options->list) {
    for (size_t i : selected) io.out << cases[i].name << ": test\n";
    return kAllPassed;
  }
  return Execute(*options, cases, selected, *shard, io, program);
}

int RunCases(int argc, char** argv, std::span<const CaseRecord> cases) {
  std::vector<std::string> args(argv, argv + argc);
  RunnerIo io{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1,
              [](const char* name) -> const char* { return std::getenv(name); }};
  try {
    StopRequest stop;
    SignalWatch watch(stop);
    io.stop = &stop;
    return RunCasesWith(args, cases, io);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return kSomeFailed;
  }
}

}  // namespace testkit
