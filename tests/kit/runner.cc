#include "runner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "available_cpus.h"
#include "case_pool.h"
#include "containment.h"
#include "interruption.h"
#include "json_events.h"
#include "junit.h"
#include "output_writer.h"
#include "report.h"
#include "report_file.h"
#include "rerun_record.h"
#include "resource_limits.h"
#include "runner_io.h"
#include "runner_options.h"
#include "selection.h"
#include "terminal_face.h"
#include "text.h"

namespace testkit {
namespace {

constexpr int kAllPassed = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadOptions = 2;
constexpr int kReportFailed = 3;
constexpr int kNoTests = 4;  // nextest's NO_TESTS_RUN
// How long output and the report may take to drain once a signal asked to stop.
constexpr std::chrono::seconds kDrainAfterStop{2};

using Stream = OutputWriter::Stream;

std::string ProgramName(std::span<const std::string> args) {
  if (args.empty()) return "tests";
  const std::string& path = args[0];
  return path.substr(path.find_last_of('/') + 1);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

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

// Which cases run, in the order they run, and where the others went.
struct Plan {
  std::vector<size_t> selected;
  size_t chosen = 0;  // what the filters selected, before sharding and --rerun-failed
  RunTotals totals;
  std::optional<std::uint64_t> seed;
  std::string notes;  // for stderr
  // What --rerun-failed left out, for a run that finds it cannot trust the record.
  std::vector<size_t> before_rerun;
};

void ApplyRerunRecord(Plan& plan, std::span<const CaseRecord> cases, const RunnerIo& io) {
  std::string why;
  std::optional<RerunRecord> last = ReadRerunRecord(io.rerun_record, why);
  if (!last) {
    plan.notes += "--rerun-failed: " + why + ", so every selected case runs\n";
    return;
  }
  const size_t before = plan.selected.size();
  plan.before_rerun = plan.selected;
  std::erase_if(plan.selected,
                [&](size_t i) { return last->passed.count(std::string(cases[i].name)) != 0; });
  plan.totals.filtered_out += before - plan.selected.size();
  if (plan.selected.empty() && before != 0) {
    plan.notes += "--rerun-failed: nothing to rerun: every selected case passed when it last ran\n";
  }
}

Plan MakePlan(const RunnerOptions& options, std::span<const CaseRecord> cases,
              const ShardSpec& shard, const RunnerIo& io) {
  Plan plan;
  std::vector<size_t> chosen;
  for (size_t i : SelectCases(cases, options)) {
    if (!options.ignored_only || cases[i].ignored) chosen.push_back(i);
  }
  plan.chosen = chosen.size();
  plan.selected = ApplyShard(chosen, shard);
  plan.totals.filtered_out = cases.size() - chosen.size();
  plan.totals.other_shards = chosen.size() - plan.selected.size();
  if (options.rerun_failed) ApplyRerunRecord(plan, cases, io);
  if (options.shuffle) {
    plan.seed = options.shuffle_seed ? *options.shuffle_seed : std::random_device()();
  }
  return plan;
}

// What the run leaves that no case answered for: processes that no case owned,
// killed now, and sandbox folders that still cannot be removed.
std::vector<RunFault> LeftBehind(const Containment* containment,
                                 const std::vector<std::filesystem::path>& unremoved) {
  std::vector<RunFault> faults;
  if (containment != nullptr && containment->subreaper) {
    for (const std::string& process : KillUnattributed()) {
      faults.push_back({"unattributed leak", "unattributed leak: " + process});
    }
  }
  for (const std::filesystem::path& path : unremoved) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) {
      faults.push_back({"sandbox not removed",
                        "cannot remove " + path.string() + ": " + error.message()});
    }
  }
  return faults;
}

// Counts of one case over the rounds of --repeat.
struct Rounds {
  std::string_view name;
  size_t passed = 0;
  size_t failed = 0;
};

std::string PrintRounds(const std::vector<Rounds>& rounds, size_t count) {
  std::string out = "\nrounds: " + std::to_string(count) + '\n';
  for (const Rounds& r : rounds) {
    out += "    " + std::string(r.name) + ": " + std::to_string(r.passed) + " passed, " +
           std::to_string(r.failed) + " failed\n";
  }
  return out;
}

PoolOptions PoolOptionsOf(const RunnerOptions& options, const RunnerIo& io, const Plan& plan,
                          OutputWriter& writer) {
  PoolOptions pool;
  pool.threads = options.test_threads.value_or(AvailableCpus());
  // Measured against what will run at once: a few cases need few descriptors,
  // whatever --test-threads says.
  const unsigned at_once = static_cast<unsigned>(
      std::clamp<size_t>(plan.selected.size(), 1, pool.threads));
  std::string short_of_descriptors;
  const unsigned fit = CasesWithinDescriptors(at_once, short_of_descriptors);
  if (fit < at_once) pool.threads = fit;
  if (!short_of_descriptors.empty()) {
    writer.Write(OutputWriter::Stream::kErr, "note: " + short_of_descriptors + '\n');
  }
  pool.leak_timeout = options.leak_timeout;
  pool.containment = io.containment;
  pool.notes = &writer;
  pool.nocapture = options.nocapture;
  pool.timeout = options.timeout;
  pool.notice_interval = options.slow_timeout.value_or(io.notice_interval);
  pool.stop = io.stop;
  pool.job_control = io.job_control;
  pool.run_ignored = options.ignored_only || options.include_ignored;
  pool.fail_fast = options.fail_fast;
  pool.retries = options.retries;
  pool.keep_transcripts = options.show_output;
  return pool;
}

ReportStyle StyleOf(const RunnerOptions& options, const RunnerIo& io, const Plan& plan,
                    unsigned threads) {
  ReportStyle style;
  style.format = options.format;
  style.colour = UseColour(options.colour, io.colour, io.getenv);
  style.names_first = threads == 1;
  style.show_output = options.show_output;
  style.flaky_fails = options.flaky_fails;
  style.retries = options.retries;
  style.shuffle_seed = plan.seed;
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

// One run of the plan, every round of it, and what it makes of them.
class Session {
 public:
  Session(const RunnerOptions& options, std::span<const CaseRecord> cases, Plan& plan,
          const RunnerIo& io, OutputWriter& writer)
      : options_(options), cases_(cases), plan_(plan), io_(io), writer_(writer),
        pool_(PoolOptionsOf(options, io, plan, writer)),
        reporter_(writer, StyleOf(options, io, plan, pool_.threads)) {
    for (size_t i : plan.selected) rounds_.push_back({cases[i].name});
    pool_.unremoved = &unremoved_;
  }

  // Runs the rounds; true when every case of every round passed.
  bool Run() {
    std::mt19937_64 shuffler(plan_.seed.value_or(0));
    // JSON keeps stdout to its events; the seed goes to stderr there.
    if (plan_.seed) {
      writer_.Write(json() ? Stream::kErr : Stream::kOut,
                    "shuffle seed: " + std::to_string(*plan_.seed) + '\n');
    }
    bool all_passed = true;
    std::vector<RunFault> left_behind;
    for (bool last = false; !last;) {
      if (plan_.seed) std::shuffle(plan_.selected.begin(), plan_.selected.end(), shuffler);
      const bool round_passed = RunRound();
      all_passed = all_passed && round_passed;
      // --fail-fast starts no case after a failure, in a later round either.
      const bool stop_after_failure = options_.until_fail || options_.fail_fast;
      last = junit_rounds_.size() == options_.repeat || signal() != 0 ||
             (stop_after_failure && !round_passed);
      // What the run left behind fails it, so the last round's end says so.
      if (last) {
        left_behind = LeftBehind(io_.containment, unremoved_);
        faults_.insert(faults_.end(), left_behind.begin(), left_behind.end());
      }
      const JunitRound& round = junit_rounds_.back();
      reporter_.RoundEnded(round.results, round.wall, Totals());
    }
    return all_passed && left_behind.empty();
  }

  // Fails the run whatever its cases do, for a reason known before it starts.
  void Fail(RunFault fault) { faults_.push_back(std::move(fault)); }

  void Summarise(std::chrono::nanoseconds wall) {
    if (options_.repeat > 1 && !json()) {
      writer_.WriteFinal(Stream::kOut, PrintRounds(rounds_, junit_rounds_.size()));
    }
    std::vector<CaseResult> all;
    for (const JunitRound& round : junit_rounds_) {
      all.insert(all.end(), round.results.begin(), round.results.end());
    }
    if (json()) {
      for (const RunFault& f : faults_) {
        writer_.WriteFinal(Stream::kErr, "error: " + EscapeForTerminal(f.message) + '\n');
      }
    }
    reporter_.Summary(all, wall, Totals());
  }

  const std::vector<RunFault>& faults() const { return faults_; }

  // The cases that passed in every round they ran in, and those that failed or
  // did not finish in some round.
  std::pair<std::set<std::string>, std::set<std::string>> PassedAndNot() const {
    std::set<std::string> passed, failed;
    for (const JunitRound& round : junit_rounds_) {
      for (const CaseResult& r : round.results) {
        const Outcome o = OutcomeOf(r, options_.flaky_fails);
        if (o == Outcome::kPassed) passed.emplace(r.name);
        if (o == Outcome::kFailed || o == Outcome::kNotRun) failed.emplace(r.name);
      }
    }
    for (const std::string& name : failed) passed.erase(name);
    return {passed, failed};
  }

  std::string Junit(const JunitRun& run) const {
    std::ostringstream xml;
    WriteJunit(xml, run, junit_rounds_);
    return xml.str();
  }

  int signal() const { return io_.stop != nullptr ? io_.stop->signal() : 0; }

 private:
  bool json() const { return options_.format == ReportFormat::kJson; }

  RunTotals Totals() const {
    RunTotals totals = plan_.totals;
    totals.signal = signal();
    totals.faults = faults_;
    return totals;
  }

  bool RunRound() {
    JunitRound round;
    round.timestamp = JunitTimestamp(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    reporter_.Running(plan_.selected.size());
    round.results = RunCasePool(cases_, plan_.selected, pool_, reporter_);
    round.wall = std::chrono::steady_clock::now() - start;
    bool passed = true;
    for (const CaseResult& r : round.results) {
      const Outcome o = OutcomeOf(r, options_.flaky_fails);
      if (o == Outcome::kIgnored) continue;
      passed = passed && o == Outcome::kPassed;
      for (Rounds& counts : rounds_) {
        if (counts.name == r.name) ++(o == Outcome::kPassed ? counts.passed : counts.failed);
      }
    }
    junit_rounds_.push_back(std::move(round));
    return passed;
  }

  const RunnerOptions& options_;
  std::span<const CaseRecord> cases_;
  Plan& plan_;
  const RunnerIo& io_;
  OutputWriter& writer_;
  PoolOptions pool_;
  Reporter reporter_;
  std::vector<Rounds> rounds_;
  std::vector<JunitRound> junit_rounds_;
  std::vector<std::filesystem::path> unremoved_;  // sandbox folders the cases could not remove
  std::vector<RunFault> faults_;                   // what failed the run itself
};

// "" when the filters selected something; otherwise what --no-tests makes of it.
std::string NoTestsLine(const RunnerOptions& options, size_t chosen, size_t total) {
  if (chosen != 0 || options.no_tests == NoTests::kPass) return "";
  const std::string why = "no case was selected: the filters match none of the " +
                          std::to_string(total) + " cases";
  if (options.no_tests == NoTests::kFail) return "error: " + why + " (--no-tests=fail)\n";
  return "warning: " + why + " (--no-tests=fail makes this an error)\n";
}

// Where the JUnit report goes: --junit, else $XML_OUTPUT_FILE; nullopt for none.
std::optional<std::string> JunitPathOf(const std::optional<std::string>& option,
                                       const RunnerIo& io) {
  if (option) return option;
  if (const char* xml = io.getenv("XML_OUTPUT_FILE"); Set(xml)) return std::string(xml);
  return std::nullopt;
}

JunitRun JunitRunOf(const std::string& program, bool flaky_fails) {
  return JunitRun{.suite_name = program,
                  .hostname = HostName(),
                  .timestamp = JunitTimestamp(std::chrono::system_clock::now()),
                  .flaky_fails = flaky_fails};
}

// A run that ends before any case ran fails in each output it has: `report`
// (opened already, or opened here at `path`) is replaced by one with the fault,
// and JSON gets a suite that failed. Returns `status`.
int EndBeforeRunning(int status, const RunFault& fault, ReportFile& report,
                     const std::optional<std::string>& path, bool json, const RunnerIo& io,
                     const std::string& program, OutputWriter& writer) {
  if (json) {
    RunTotals totals;
    totals.faults = {fault};
    writer.Write(Stream::kOut, JsonSuiteStarted(0, std::nullopt) + '\n' +
                                   JsonSuiteFinished(Tally{}, totals, {}) + '\n');
  }
  if (!path) return status;
  JunitRun run = JunitRunOf(program, false);
  run.faults = {fault};
  std::ostringstream xml;
  WriteJunit(xml, run, {});
  auto stopped = [&] { return io.stop != nullptr && io.stop->signal() != 0; };
  std::string error;
  if ((report.path().empty() && !report.Open(*path, xml.str(), error)) ||
      !report.Commit(xml.str(), stopped, error)) {
    writer.Write(Stream::kErr, "error: " + error + '\n');
  }
  return status;
}

int Execute(const RunnerOptions& options, std::span<const CaseRecord> cases, Plan plan,
            const ShardSpec& shard, const RunnerIo& io, const std::string& program,
            OutputWriter& writer) {
  auto stopped = [&] { return io.stop != nullptr && io.stop->signal() != 0; };
  JunitRun junit = JunitRunOf(program, options.flaky_fails);
  const std::optional<std::string> junit_path = JunitPathOf(options.junit_path, io);
  ReportFile report;
  std::string error;
  if (junit_path && !report.Open(*junit_path, JunitPlaceholder(junit), error)) {
    writer.Write(Stream::kErr, "error: " + error + '\n');
    return kBadOptions;
  }
  if (!TouchStatusFiles(shard, error)) {
    writer.Write(Stream::kErr, "error: " + error + '\n');
    return EndBeforeRunning(kSomeFailed, {"shard status file", error}, report, junit_path,
                            options.format == ReportFormat::kJson, io, program, writer);
  }
  const std::string no_tests = NoTestsLine(options, plan.chosen, cases.size());
  std::set<std::string> starting;
  for (size_t i : plan.selected) starting.emplace(cases[i].name);
  const std::string unrecorded = RecordRunStarting(io.rerun_record, starting);
  if (!unrecorded.empty()) {
    const std::string warning =
        "warning: the record for --rerun-failed is not kept: " + unrecorded + '\n';
    // What it said before this run's start may be older than runs that could
    // not update it either.
    if (options.rerun_failed && plan.before_rerun.size() > plan.selected.size()) {
      plan.totals.filtered_out -= plan.before_rerun.size() - plan.selected.size();
      plan.selected = plan.before_rerun;
      plan.notes = warning + "--rerun-failed: the record cannot be trusted, so every selected case runs\n";
    } else {
      plan.notes += warning;
    }
  }
  writer.Write(Stream::kErr, plan.notes);

  Session session(options, cases, plan, io, writer);
  if (no_tests.starts_with("error")) {
    session.Fail({"no case selected", no_tests.substr(7, no_tests.size() - 8)});
  }
  const auto start = std::chrono::steady_clock::now();
  const bool all_passed = session.Run();
  junit.wall = std::chrono::steady_clock::now() - start;
  junit.faults = session.faults();
  session.Summarise(junit.wall);
  writer.WriteFinal(Stream::kErr, no_tests);
  const auto [passed, not_passed] = session.PassedAndNot();
  if (const std::string error = RecordRunEnded(io.rerun_record, passed, not_passed);
      !error.empty() && error != unrecorded) {
    writer.WriteFinal(Stream::kErr, "warning: the record for --rerun-failed is not kept: " + error + '\n');
  }

  bool written = true;
  if (junit_path && !report.Commit(session.Junit(junit), stopped, error)) {
    writer.WriteFinal(Stream::kErr, "error: " + error + '\n');
    written = false;
  }
  if (session.signal() != 0) return 128 + session.signal();
  if (!written) return kReportFailed;
  if (!all_passed) return kSomeFailed;
  return no_tests.starts_with("error") ? kNoTests : kAllPassed;
}

// As libtest lists: '<name>: test' lines and a count line (none in the terse
// form), or its discovery events.
std::string Listing(std::span<const CaseRecord> cases, const std::vector<size_t>& selected,
                    ReportFormat format) {
  std::string listing;
  if (format == ReportFormat::kJson) {
    listing = JsonDiscoveryStarted() + '\n';
    size_t ignored = 0;
    for (size_t i : selected) {
      listing += JsonTestDiscovered(cases[i]) + '\n';
      if (cases[i].ignored) ++ignored;
    }
    return listing + JsonDiscoveryCompleted(selected.size(), ignored) + '\n';
  }
  for (size_t i : selected) listing += std::string(cases[i].name) + ": test\n";
  if (format != ReportFormat::kTerse) {
    const size_t n = selected.size();
    listing += "\n" + std::to_string(n) + (n == 1 ? " test" : " tests") + ", 0 benchmarks\n";
  }
  return listing;
}

int Dispatch(std::span<const std::string> args, std::span<const CaseRecord> cases,
             const RunnerIo& io, OutputWriter& writer) {
  std::string program = ProgramName(args);
  std::string error;
  const std::span<const std::string> options_args = args.empty() ? args : args.subspan(1);
  std::optional<RunnerOptions> options = ParseRunnerOptions(options_args, error);
  ReportFile report;
  if (!options) {
    writer.Write(Stream::kErr, "error: " + error + "\n\n" + RunnerUsage(program));
    // The report a malformed command line names still must not show an earlier pass.
    return EndBeforeRunning(kBadOptions, {"bad options", error}, report,
                            JunitPathOf(JunitPathIn(options_args), io), false, io, program,
                            writer);
  }
  if (options->help) {
    writer.Write(Stream::kOut, RunnerUsage(program));
    return kAllPassed;
  }
  std::optional<ShardSpec> shard = ReadShardSpec(io.getenv, error);
  if (!shard) {
    writer.Write(Stream::kErr, "error: " + error + '\n');
    if (options->list) return kSomeFailed;
    return EndBeforeRunning(kSomeFailed, {"bad shard variables", error}, report,
                            JunitPathOf(options->junit_path, io),
                            options->format == ReportFormat::kJson, io, program, writer);
  }
  Plan plan = MakePlan(*options, cases, *shard, io);
  if (options->list) {
    writer.WriteFinal(Stream::kOut, Listing(cases, plan.selected, options->format));
    return kAllPassed;
  }
  return Execute(*options, cases, std::move(plan), *shard, io, program, writer);
}

bool RunsCases(std::span<const std::string> args) {
  std::string error;
  std::optional<RunnerOptions> options =
      ParseRunnerOptions(args.empty() ? args : args.subspan(1), error);
  return options && !options->help && !options->list;
}

}  // namespace

int RunCasesWith(std::span<const std::string> args, std::span<const CaseRecord> cases,
                 const RunnerIo& io) {
  OutputWriter writer(io.out, io.err, io.output_limit);
  auto signal = [&] { return io.stop != nullptr ? io.stop->signal() : 0; };
  // A slow reader slows the cases' reporting down, and loses nothing, until a stop.
  writer.SetStop([&] { return signal() != 0; });
  if (io.terminal_width) writer.WatchWidth(io.terminal_width);
  if (io.job_control != nullptr) {
    io.job_control->Attach(&writer, [&writer] { writer.Hold(true); },
                           [&writer] { writer.Hold(false); });
  }
  const int status = Dispatch(args, cases, io, writer);
  if (io.job_control != nullptr) io.job_control->Detach(&writer);
  // Output that does not drain holds the run only until a signal asks it to stop,
  // and a signal then ends the run as it would have during the cases.
  writer.Finish([&] { return signal() != 0; }, kDrainAfterStop);
  return signal() != 0 ? 128 + signal() : status;
}

int RunCases(int argc, char** argv, std::span<const CaseRecord> cases) {
  // Before anything can write: a closed stdout must not end the run half-reported.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  RunnerIo io{OutputWriter::FdSink(STDOUT_FILENO), OutputWriter::FdSink(STDERR_FILENO),
              terminal, [](const char* name) -> const char* { return std::getenv(name); }};
  if (terminal) {
    io.terminal_width = [] { return TerminalWidth(STDOUT_FILENO, std::getenv("COLUMNS")); };
    io.in_foreground = [] { return ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp(); };
  }
  // Blocked from the start, a stop signal that comes before the watcher runs waits
  // for it instead of killing a run half set up. They stay blocked after the run:
  // one that comes then has nothing left to stop, and the exit status stays the
  // report's.
  const sigset_t stops = StopSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  try {
    // Before any thread: a subreaper and a cgroup probe concern the whole process.
    // A listing, help or malformed options run no case and need neither.
    std::optional<Containment> containment;
    if (RunsCases(args)) {
      containment = SetUpContainment(std::cerr);
      io.containment = &*containment;
    }
    StopRequest stop;
    JobControl job_control;
    std::optional<SignalWatch> watch;
    try {
      watch.emplace(stop, &job_control);
      io.stop = &stop;
      io.job_control = &job_control;
    } catch (const std::system_error& e) {
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
