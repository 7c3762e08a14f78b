#include "runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "available_cpus.h"
#include "case_pool.h"
#include "containment.h"
#include "interruption.h"
#include "junit.h"
#include "report.h"
#include "rerun_record.h"
#include "resource_limits.h"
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

// NO_COLOR (any value) turns colour off, CLICOLOR_FORCE (not "0") on, under auto.
bool UseColour(ColourChoice choice, bool terminal, const EnvLookup& getenv) {
  if (choice != ColourChoice::kAuto) return choice == ColourChoice::kAlways;
  if (getenv("NO_COLOR") != nullptr) return false;
  if (const char* force = getenv("CLICOLOR_FORCE"); force != nullptr && *force != '\0') {
    if (std::string_view(force) != "0") return true;
  }
  return terminal;
}

// Which cases run, in the order they run, and how many the selection left out.
struct Plan {
  std::vector<size_t> selected;
  size_t filtered_out = 0;
  std::optional<std::uint64_t> seed;
};

Plan MakePlan(const RunnerOptions& options, std::span<const CaseRecord> cases,
              const ShardSpec& shard, const RunnerIo& io) {
  Plan plan;
  std::vector<size_t> chosen;
  for (size_t i : SelectCases(cases, options)) {
    if (!options.ignored_only || cases[i].ignored) chosen.push_back(i);
  }
  plan.selected = ApplyShard(chosen, shard);
  if (options.rerun_failed) {
    if (std::optional<std::set<std::string>> last = ReadRerunRecord(io.rerun_record)) {
      std::erase_if(plan.selected,
                    [&](size_t i) { return last->count(std::string(cases[i].name)) == 0; });
    }
  }
  if (options.shuffle) {
    plan.seed = options.shuffle_seed ? *options.shuffle_seed : std::random_device()();
  }
  plan.filtered_out = cases.size() - plan.selected.size();
  return plan;
}

// What the run leaves that no case answered for: processes that no case owned,
// killed now, and sandbox folders that still cannot be removed.
std::vector<std::string> LeftBehind(const Containment* containment,
                                    const std::vector<std::filesystem::path>& unremoved) {
  std::vector<std::string> lines;
  if (containment != nullptr && containment->subreaper) {
    for (const std::string& process : KillUnattributed()) {
      lines.push_back("unattributed leak: " + process);
    }
  }
  for (const std::filesystem::path& path : unremoved) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) lines.push_back("cannot remove " + path.string() + ": " + error.message());
  }
  return lines;
}

// Counts of one case over the rounds of --repeat.
struct Rounds {
  std::string_view name;
  size_t passed = 0;
  size_t failed = 0;
};

void PrintRounds(std::ostream& out, const std::vector<Rounds>& rounds, size_t count) {
  out << "\nrounds: " << count << '\n';
  for (const Rounds& r : rounds) {
    out << "    " << r.name << ": " << r.passed << " passed, " << r.failed << " failed\n";
  }
}

int Execute(const RunnerOptions& options, std::span<const CaseRecord> cases, Plan plan,
            const ShardSpec& shard, const RunnerIo& io, const std::string& program) {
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
  std::string short_of_descriptors;
  pool.threads = CasesWithinDescriptors(pool.threads, short_of_descriptors);
  if (!short_of_descriptors.empty()) io.err << "note: " << short_of_descriptors << '\n';
  std::vector<std::filesystem::path> unremoved;
  pool.leak_timeout = options.leak_timeout;
  pool.containment = io.containment;
  pool.notes = &io.err;
  pool.unremoved = &unremoved;
  pool.nocapture = options.nocapture;
  if (options.timeout_seconds) pool.timeout = std::chrono::seconds(*options.timeout_seconds);
  pool.notice_interval = io.notice_interval;
  pool.stop = io.stop;
  pool.run_ignored = options.ignored_only || options.include_ignored;
  pool.fail_fast = options.fail_fast;
  pool.retries = options.retries;
  pool.keep_transcripts = options.show_output;

  const bool json = options.format == ReportFormat::kJson;
  ReportStyle style{.format = options.format,
                    .colour = UseColour(options.colour, io.colour, io.getenv),
                    .names_first = pool.threads == 1,
                    .show_output = options.show_output,
                    .flaky_fails = options.flaky_fails};
  Reporter reporter(io.out, style);
  std::mt19937_64 shuffler(plan.seed.value_or(0));
  // JSON keeps stdout to its events; the seed goes to stderr there.
  if (plan.seed) (json ? io.err : io.out) << "shuffle seed: " << *plan.seed << '\n';

  std::vector<CaseResult> results;
  std::vector<Rounds> rounds;
  for (size_t i : plan.selected) rounds.push_back({cases[i].name});
  size_t round = 0;
  const auto start = std::chrono::steady_clock::now();
  int signal = 0;
  bool all_passed = true;
  while (round < options.repeat) {
    ++round;
    if (plan.seed) std::shuffle(plan.selected.begin(), plan.selected.end(), shuffler);
    reporter.Running(plan.selected.size());
    std::vector<CaseResult> this_round = RunCasePool(cases, plan.selected, pool, reporter);
    bool round_passed = true;
    for (CaseResult& r : this_round) {
      const bool passed = Passed(r, options.flaky_fails);
      round_passed = round_passed && passed;
      for (Rounds& counts : rounds) {
        if (counts.name == r.name && !r.ignored) ++(passed ? counts.passed : counts.failed);
      }
      results.push_back(std::move(r));
    }
    all_passed = all_passed && round_passed;
    signal = io.stop != nullptr ? io.stop->signal() : 0;
    if (signal != 0 || (options.until_fail && !round_passed)) break;
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  if (options.repeat > 1 && !json) PrintRounds(io.out, rounds, round);
  std::vector<std::string> left_behind = LeftBehind(io.containment, unremoved);
  all_passed = all_passed && left_behind.empty();
  if (json) {
    for (const std::string& line : left_behind) io.err << "error: " << line << '\n';
  }
  reporter.Summary(results, wall, signal, plan.filtered_out, left_behind);
  WriteRerunRecord(io.rerun_record, results, options.flaky_fails);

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
  Plan plan = MakePlan(*options, cases, *shard, io);
  if (options->list) {
    for (size_t i : plan.selected) io.out << cases[i].name << ": test\n";
    // As libtest's listing: a count line, except in the terse form.
    if (options->format != ReportFormat::kTerse) {
      const size_t n = plan.selected.size();
      io.out << '\n' << n << (n == 1 ? " test" : " tests") << ", 0 benchmarks\n";
    }
    return kAllPassed;
  }
  return Execute(*options, cases, std::move(plan), *shard, io, program);
}

int RunCases(int argc, char** argv, std::span<const CaseRecord> cases) {
  std::vector<std::string> args(argv, argv + argc);
  RunnerIo io{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1,
              [](const char* name) -> const char* { return std::getenv(name); }};
  try {
    // Before any thread: a subreaper and a cgroup probe concern the whole process.
    const Containment containment = SetUpContainment(std::cerr);
    io.containment = &containment;
    StopRequest stop;
    std::optional<SignalWatch> watch;
    try {
      watch.emplace(stop);
      io.stop = &stop;
    } catch (const std::system_error& e) {
      std::cerr << "note: " << ThreadStartError(e) << "; a signal ends the run at once\n";
    }
    io.rerun_record = RerunRecordPath();
    return RunCasesWith(args, cases, io);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return kSomeFailed;
  }
}

}  // namespace testkit
