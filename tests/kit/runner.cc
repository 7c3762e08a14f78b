#include "runner.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "containment.h"
#include "interruption.h"
#include "json_events.h"
#include "junit.h"
#include "output_writer.h"
#include "report_file.h"
#include "resource_limits.h"
#include "rerun_record.h"
#include "run_plan.h"
#include "run_session.h"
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
  if (const char* xml = io.getenv("XML_OUTPUT_FILE"); xml != nullptr && *xml != '\0') {
    return std::string(xml);
  }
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
    writer.Write(Stream::kErr, Diagnostic("error", error));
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
    writer.Write(Stream::kErr, Diagnostic("error", error));
    return kBadOptions;
  }
  if (!TouchStatusFiles(shard, error)) {
    writer.Write(Stream::kErr, Diagnostic("error", error));
    return EndBeforeRunning(kSomeFailed, {"shard status file", error}, report, junit_path,
                            options.format == ReportFormat::kJson, io, program, writer);
  }
  const std::string no_tests = NoTestsLine(options, plan.chosen, cases.size());
  std::set<std::string> starting;
  for (size_t i : plan.selected) starting.emplace(cases[i].name);
  const std::string unrecorded = RecordRunStarting(io.rerun_record, starting);
  if (!unrecorded.empty()) DistrustRerunRecord(plan, options.rerun_failed, unrecorded);
  writer.Write(Stream::kErr, plan.notes);

  Session session(options, cases, plan, io, writer);
  if (no_tests.starts_with("error")) {
    session.Fail({"no case selected", no_tests.substr(7, no_tests.size() - 8)});
  }
  const auto start = std::chrono::steady_clock::now();
  // The report is written before the run's end is told, so that a report that
  // cannot be written is named there too, in JSON's last event as on the console.
  bool written = true;
  std::string unwritten;
  session.BeforeTheEnd([&]() -> std::optional<RunFault> {
    junit.wall = std::chrono::steady_clock::now() - start;
    junit.faults = session.faults();
    if (!junit_path || report.Commit(session.Junit(junit), stopped, unwritten)) return std::nullopt;
    written = false;
    return RunFault{"report not written", unwritten};
  });
  const bool all_passed = session.Run();
  session.Summarise(junit.wall);
  // JSON's closing lines on stderr name every fault already.
  if (!written && options.format != ReportFormat::kJson) {
    writer.WriteFinal(Stream::kErr, Diagnostic("error", unwritten));
  }
  writer.WriteFinal(Stream::kErr, no_tests);
  const auto [passed, not_passed] = session.PassedAndNot();
  if (const std::string error = RecordRunEnded(io.rerun_record, passed, not_passed);
      !error.empty() && error != unrecorded) {
    writer.WriteFinal(Stream::kErr,
                      Diagnostic("warning", "the record for --rerun-failed is not kept: " + error));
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
    writer.Write(Stream::kErr, Diagnostic("error", error) + '\n' + RunnerUsage(program));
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
    writer.Write(Stream::kErr, Diagnostic("error", error));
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
    std::cerr << Diagnostic("error", e.what());
    return kSomeFailed;
  }
}

}  // namespace testkit
