#include "runner_storm.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <thread>

#include "fd.h"
#include "junit_verdicts.h"
#include "runner_outputs.h"
#include "runner_verdict.h"
#include "storm_process.h"
#include "storm_reader.h"
#include "temp_dir.h"

namespace storm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// What a case with the real tool takes at most, with room for a loaded machine.
constexpr unsigned kSoundCaseSeconds = 5;

const char* const kWords[] = {"native_list", "deliver", "poll", "setup", "session", "live",
                              "reply", "stop", "native_send", "deferred", "identity", "native_"};

// Signals whose default action ends a process, by the kind that draws them.
const std::map<std::string, std::vector<std::string>> kStopSignals = {
    {"interrupt", {"INT"}}, {"terminate", {"TERM", "HUP"}}, {"quit", {"QUIT", "USR1", "USR2", "ALRM"}}};
const std::map<std::string, int> kSignalNumbers = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},
                                                   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                                                   {"ALRM", SIGALRM}};

struct Plan {
  std::vector<std::string> behaviours;
  std::vector<std::string> args;
  std::vector<std::string> selection;  // the filters alone, for the rerun
  std::vector<std::string> env;
  std::optional<unsigned> interrupt_ms;
  bool interrupt_twice = false;
  int stop_signal = SIGINT;
  std::optional<unsigned> pause_ms, pause_for_ms;  // SIGTSTP, then SIGCONT
  std::optional<unsigned> kill_ms;                 // SIGKILL, then a later run
  std::optional<ReaderKind> reader;                // of stdout; a file when none
  bool twin = false, no_cgroup = false;
  unsigned timeout = 0, repeat = 1, retries = 0;
  bool json = false, pretty = true, flaky_fails = false, sharded = false;
};

Plan ReadPlan(const Steps& steps) {
  Plan plan;
  // The last --format holds, and any --format wins over -q, in either order.
  std::optional<std::string> format;
  bool quiet = false;
  for (const std::string& step : steps) {
    std::vector<std::string> w = Words(step);
    if (w.empty()) continue;
    if (w[0] == "twin") plan.twin = true;
    if (w[0] == "no-cgroup") plan.no_cgroup = true;
    if (w.size() < 2) continue;
    if (w[0] == "behave") {
      plan.behaviours.push_back(w[1]);
    } else if (w[0] == "option") {
      plan.args.insert(plan.args.end(), w.begin() + 1, w.end());
      if (w[1].rfind("--", 0) != 0 || w[1] == "--skip") plan.selection.insert(plan.selection.end(), w.begin() + 1, w.end());
      if (w[1] == "--timeout" && w.size() > 2) plan.timeout = static_cast<unsigned>(std::stoul(w[2]));
      if (w[1] == "--repeat" && w.size() > 2) plan.repeat = static_cast<unsigned>(std::stoul(w[2]));
      if (w[1] == "--retries" && w.size() > 2) plan.retries = static_cast<unsigned>(std::stoul(w[2]));
      if (w[1] == "--format") format = w.size() > 2 ? w[2] : "";
      if (w[1] == "-q") quiet = true;
      if (w[1] == "--flaky-fails") plan.flaky_fails = true;
    } else if (w[0] == "env") {
      plan.env.push_back(w[1]);
      plan.sharded = true;
    } else if (w[0] == "interrupt") {
      plan.interrupt_ms = static_cast<unsigned>(std::stoul(w[1]));
      plan.interrupt_twice = w.size() > 2 && w[2] == "twice";
      if (w.size() > 3 && kSignalNumbers.count(w[3])) plan.stop_signal = kSignalNumbers.at(w[3]);
    } else if (w[0] == "pause" && w.size() > 2) {
      plan.pause_ms = static_cast<unsigned>(std::stoul(w[1]));
      plan.pause_for_ms = static_cast<unsigned>(std::stoul(w[2]));
    } else if (w[0] == "kill-runner") {
      plan.kill_ms = static_cast<unsigned>(std::stoul(w[1]));
    } else if (w[0] == "reader") {
      ReaderKind kind;
      if (ParseReaderKind(w[1], &kind)) plan.reader = kind;
    }
  }
  if (plan.behaviours.empty()) plan.behaviours.push_back("real");
  plan.json = format == "json";
  plan.pretty = format ? *format == "pretty" : !quiet;
  // Two runs at once split the selection as shards; a drawn shard keeps its own.
  plan.twin = plan.twin && !plan.sharded && !plan.kill_ms;
  return plan;
}

// Where cgroups cannot be written: the project's own private-namespace wrapper.
bool NamespaceWithoutCgroups() {
  static const bool usable = [] {
    Proc probe = Start({STORM_WITHOUT_CGROUPS, "/bin/true"}, {"PATH=/usr/bin:/bin"}, -1, -1, -1);
    return WaitFor(probe, milliseconds(5000)) && probe.Exited0();
  }();
  return usable;
}

struct SuiteRun {
  Proc proc;
  fs::path junit, out_path;
  std::unique_ptr<Reader> reader;
  std::string console;
};

class RunnerRound {
 public:
  RunnerRound(const RunnerStormConfig& config, const Plan& plan)
      : config_(config), plan_(plan), dir_(testkit::TempDir::CreateOwned("runner-storm-")) {
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "calls");
    // A copy of its own, so its rerun record is this round's alone.
    suite_ = dir_.path() / "native_avik_storm";
    fs::copy_file(config.suite, suite_);
    for (const std::string& b : plan.behaviours) table_ += (table_.empty() ? "" : ";") + b;
    null_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  ~RunnerRound() {
    for (SuiteRun* r : {&main_, &twin_}) {
      if (r->proc.pid > 0 && !r->proc.reaped) KillGroup(r->proc);
    }
    for (pid_t pid : ProcessesCarrying(dir_.path().string())) ::kill(pid, SIGKILL);
  }

  std::optional<Failure> Run() {
    std::vector<std::string> shard;
    if (plan_.twin) shard = {"GTEST_TOTAL_SHARDS=2", "GTEST_SHARD_INDEX=0"};
    main_ = Launch("main", plan_.args, table_, shard, plan_.reader);
    if (plan_.twin) twin_ = Launch("twin", plan_.args, table_, {"GTEST_TOTAL_SHARDS=2", "GTEST_SHARD_INDEX=1"}, {});
    if (auto f = Drive()) return f;
    if (plan_.kill_ms && main_.killed) return AfterKill();
    if (auto f = Check(main_)) return f;
    if (plan_.twin) {
      if (auto f = Check(twin_)) return f;
    }
    return CheckRerun();
  }

 private:
  struct Launched : SuiteRun {
    bool killed = false;
    std::chrono::steady_clock::time_point ended;
  };

  std::vector<std::string> Env(const std::string& table, const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + (dir_.path() / "tmp").string(),
                                    "STORM_STANDIN=" + table, "STORM_REAL_AVIK=" + config_.real_avik.string(),
                                    "STORM_MOVER=" STORM_MOVER, "STORM_MARK=" + dir_.path().string(),
                                    "NO_COLOR=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Launched Launch(const std::string& name, const std::vector<std::string>& args, const std::string& table,
                  std::vector<std::string> extra, std::optional<ReaderKind> reader) {
    Launched run;
    run.junit = dir_.path() / (name + ".xml");
    run.out_path = dir_.path() / (name + ".out");
    extra.insert(extra.end(), plan_.env.begin(), plan_.env.end());
    std::vector<std::string> argv;
    if (plan_.no_cgroup && NamespaceWithoutCgroups()) argv.push_back(STORM_WITHOUT_CGROUPS);
    argv.push_back(suite_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--junit");
    argv.push_back(run.junit.string());
    testkit::Fd err(::open((dir_.path() / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    testkit::Fd out;
    if (reader) {
      run.reader = std::make_unique<Reader>(*reader, 3000, dir_.path());
    } else {
      out.Reset(::open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    run.proc = Start(argv, Env(table, extra), null_.get(), reader ? run.reader->child_fd() : out.get(), err.get());
    if (run.reader) run.reader->ChildStarted();
    return run;
  }

  // Sends the drawn signals at their times, then waits for the run within its bound.
  std::optional<Failure> Drive() {
    struct Event {
      unsigned at;
      int signal;
      bool group;
    };
    std::vector<Event> events;
    if (plan_.interrupt_ms) {
      events.push_back({*plan_.interrupt_ms, plan_.stop_signal, false});
      // As `timeout -s INT` does: the suite, then its group.
      if (plan_.interrupt_twice) events.push_back({*plan_.interrupt_ms, plan_.stop_signal, true});
    }
    if (plan_.pause_ms) {
      events.push_back({*plan_.pause_ms, SIGTSTP, false});
      events.push_back({*plan_.pause_ms + *plan_.pause_for_ms, SIGCONT, false});
    }
    if (plan_.kill_ms) events.push_back({*plan_.kill_ms, SIGKILL, false});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    unsigned now = 0;
    for (const Event& e : events) {
      if (e.at > now) WaitFor(main_.proc, milliseconds(e.at - now));
      now = std::max(now, e.at);
      if (main_.proc.reaped) break;
      ::kill(e.group ? -main_.proc.pid : main_.proc.pid, e.signal);
      if (e.signal == SIGKILL) main_.killed = true;
    }
    // Every case may take its time-out, one thread at a time, with some slack, in
    // every round; a hang without one ends when the stand-in's 30 s sleep does.
    const unsigned per_case = plan_.timeout != 0 ? plan_.timeout + 1 : 31;
    milliseconds bound((30000 + 24 * 1000 * per_case) * plan_.repeat * (plan_.retries + 1) +
                       plan_.pause_for_ms.value_or(0));
    for (Launched* run : {&main_, &twin_}) {
      if (run->proc.pid <= 0) continue;
      if (!WaitFor(run->proc, bound)) {
        if (Interrupted()) {
          // The suite cleans up after its own cases when it is stopped as a user would.
          ::kill(run->proc.pid, SIGINT);
          for (int i = 0; i < 100 && !TryReap(run->proc); ++i) std::this_thread::sleep_for(milliseconds(50));
        }
        KillGroup(run->proc);
        return Failure{"bound", "the run did not end within " + std::to_string(bound.count() / 1000) + " s"};
      }
      run->ended = std::chrono::steady_clock::now();
      if (run->reader) {
        bool complete = false;
        run->console = run->reader->Finish(&complete);
      } else {
        run->console = testkit::ReadFileOrEmpty(run->out_path.string());
      }
    }
    return std::nullopt;
  }

  std::string Describe(const SuiteRun& run) const {
    std::string args;
    for (const std::string& a : plan_.args) args += " " + a;
    return " [native_avik" + args + ", " + run.proc.Describe() + "]";
  }

  std::optional<Failure> Survivors(const std::string& when) {
    std::vector<pid_t> left = ProcessesCarrying(dir_.path().string());
    if (left.empty()) return std::nullopt;
    std::string names;
    for (pid_t pid : left) {
      names += " " + CommandName(pid) + " (pid " + std::to_string(pid) + ")";
      ::kill(pid, SIGKILL);
    }
    return Failure{"survivor", "processes outlived the " + when + ":" + names};
  }

  std::optional<Failure> Leftover(const std::string& when) {
    if (fs::is_empty(dir_.path() / "tmp")) return std::nullopt;
    return Failure{"leftover", "the " + when + " left " +
                                   fs::directory_iterator(dir_.path() / "tmp")->path().filename().string() +
                                   " in $TMPDIR"};
  }

  // SIGKILL cannot be caught: what the run leaves is for a later run to clean up.
  std::optional<Failure> AfterKill() {
    for (pid_t pid : ProcessesCarrying(dir_.path().string())) ::kill(pid, SIGKILL);
    if (fs::exists(main_.junit)) {
      std::vector<CaseReport> cases = ReadCaseReports(main_.junit);
      bool green = !cases.empty();
      for (const CaseReport& c : cases) green = green && c.attempts.back().kind == "passed";
      if (green) return Failure{"junit", "a run killed outright left a green report" + Describe(main_)};
    }
    Launched later = Launch("later", {"--exact", "native_setup"}, "real", {}, {});
    if (!WaitFor(later.proc, milliseconds(60000))) {
      KillGroup(later.proc);
      return Failure{"bound", "a run after a killed one did not end within 60 s"};
    }
    if (auto f = Survivors("run after a killed one")) return f;
    return Leftover("run after a killed one");
  }

  std::optional<Failure> Check(Launched& run) {
    auto fail = [&](Failure f) {
      f.detail += Describe(run);
      return f;
    };
    if (auto f = Survivors("run")) return fail(*f);
    if (auto f = Leftover("run")) return fail(*f);
    const bool stopped = plan_.interrupt_ms && &run == &main_;
    // A stop signal before the runner's main() can only end it as it ends any
    // program; such a run claims nothing, so no report may exist.
    if (WIFSIGNALED(run.proc.status)) {
      if (stopped && WTERMSIG(run.proc.status) == plan_.stop_signal && !fs::exists(run.junit)) return std::nullopt;
      return fail({"exit-status", "ended by a signal that was not a stop before main()"});
    }
    std::vector<CaseReport> cases;
    Outcomes junit_outcomes;
    try {
      cases = ReadCaseReports(run.junit);
      // The last round that ran a case gives its outcome, as on the console; a
      // case that never started (--fail-fast, a stop) is no outcome.
      for (const auto& [name, verdict] : suite_probe::ReadJunitTestcases(run.junit)) {
        if (!verdict.passed && verdict.message == "skipped") continue;
        if (name == "run-failed") continue;
        junit_outcomes[name] = verdict.passed;
      }
    } catch (const std::exception& e) {
      return fail({"junit", std::string("no readable JUnit report: ") + e.what()});
    }
    const std::optional<std::string> run_fault = RunFaultKind(cases);
    size_t failed = run_fault ? 1 : 0;
    for (const auto& [name, passed] : junit_outcomes) failed += passed ? 0 : 1;
    int code = WIFEXITED(run.proc.status) ? WEXITSTATUS(run.proc.status) : -1;
    const int stop_code = 128 + plan_.stop_signal;
    int expected = stopped && code == stop_code ? stop_code : failed > 0 ? 1 : 0;
    if (code != expected) {
      return fail({"exit-status", "exit status " + std::to_string(code) + ", while JUnit has " +
                                      std::to_string(failed) + " failed of " + std::to_string(junit_outcomes.size())});
    }
    if (plan_.json) {
      if (auto f = Compare(junit_outcomes, JsonOutcomes(run.console), "junit-vs-json stream")) return fail(*f);
    } else if (plan_.pretty) {
      if (auto f = Compare(junit_outcomes, ConsoleOutcomes(run.console, plan_.flaky_fails), "junit-vs-console")) {
        return fail(*f);
      }
    }
    if (plan_.json || plan_.pretty) {
      if (auto f = CompareRunFault(run_fault, run.console, plan_.json)) return fail(*f);
    }
    if (!plan_.json) {
      if (auto f = CheckSummary(run.console, testkit::ReadFileOrEmpty(run.junit.string()))) return fail(*f);
    }
    // Beyond its cases' own time, a run only starts, reports and cleans up: a run
    // that waits far longer waits on a process no case answered for.
    double cases_seconds = 0;
    for (const CaseReport& c : cases) {
      for (const AttemptReport& a : c.attempts) cases_seconds += a.seconds;
    }
    const double took = std::chrono::duration<double>(run.ended - run.proc.started).count() -
                        plan_.pause_for_ms.value_or(0) / 1000.0;
    constexpr double kRunSlack = 10;
    // Its end waits for its output, which a paced reader takes in its own time:
    // 512 bytes every 2 ms, slowed on a loaded machine, or after a pause.
    double reading = 0;
    if (run.reader && run.reader->kind() == ReaderKind::kPipeSlow) reading = run.console.size() / 512.0 * 0.008;
    if (run.reader && run.reader->kind() == ReaderKind::kPipePause) reading = 3;
    if (!stopped && took > cases_seconds + kRunSlack + reading) {
      return fail({"bound", "the run took " + std::to_string(took) + " s, its cases " +
                                std::to_string(cases_seconds) + " s in all"});
    }
    if (plan_.repeat == 1) AddPassTranscripts(cases, run.console, plan_.json);
    // Below the time a sound case keeps within, a slow machine may time out any.
    VerdictRules rules{plan_.timeout != 0, plan_.timeout != 0 && plan_.timeout < kSoundCaseSeconds, stopped,
                       plan_.flaky_fails, plan_.retries, plan_.timeout};
    rules.no_cgroup = plan_.no_cgroup && NamespaceWithoutCgroups();
    rules.paused = plan_.pause_ms.has_value();
    for (const CaseReport& c : cases) {
      rules.unattributed = rules.unattributed ||
                           (c.run_fault && c.attempts.back().message.find("unattributed leak:") != std::string::npos);
    }
    if (auto f = CheckVerdicts(cases, ReadBehaviours(dir_.path() / "calls", plan_.behaviours), rules)) {
      return fail(*f);
    }
    // The last round that ran a case decides whether a rerun takes it.
    for (const CaseReport& c : cases) {
      if (!c.run_fault) not_passed_[c.name] = c.skipped || c.attempts.back().kind != "passed";
    }
    return std::nullopt;
  }

  // --rerun-failed right after the round (and its twin) runs exactly the cases
  // that did not pass, with the real tool, under the same selection.
  std::optional<Failure> CheckRerun() {
    if (plan_.repeat != 1 || (plan_.interrupt_ms && !fs::exists(main_.junit))) return std::nullopt;
    std::vector<std::string> args = {"--rerun-failed", "--format", "json", "--test-threads", "4"};
    args.insert(args.end(), plan_.selection.begin(), plan_.selection.end());
    Launched rerun = Launch("rerun", args, "real", {}, {});
    if (!WaitFor(rerun.proc, milliseconds(120000))) {
      KillGroup(rerun.proc);
      return Failure{"bound", "the rerun did not end within 120 s"};
    }
    rerun.console = testkit::ReadFileOrEmpty(rerun.out_path.string());
    const std::set<std::string> ran = JsonStarted(rerun.console);
    for (const auto& [name, rerun_due] : not_passed_) {
      if (rerun_due != (ran.count(name) != 0)) {
        return Failure{"rerun", name + (rerun_due ? " did not pass, yet --rerun-failed did not run it"
                                                  : " passed, yet --rerun-failed ran it again") +
                                    Describe(main_)};
      }
    }
    for (const std::string& name : ran) {
      if (!not_passed_.count(name)) return Failure{"rerun", name + " was not in the round, yet --rerun-failed ran it"};
    }
    return std::nullopt;
  }

  const RunnerStormConfig& config_;
  const Plan& plan_;
  testkit::TempDir dir_;
  fs::path suite_;
  std::string table_;
  testkit::Fd null_;
  Launched main_, twin_;
  std::map<std::string, bool> not_passed_;  // case -> its rerun is due
};

}  // namespace

const std::set<std::string>& RunnerKnownFaultKinds() {
  // Issue-tracked faults of the runner; README says which to turn on as each is mended.
  // Not a fault: without --timeout a hanging tool holds its case for the stand-in's
  // whole 30 s sleep, every round, far beyond a smoke run. `--with` draws it.
  static const std::set<std::string> kinds = {"hang-without-timeout"};
  return kinds;
}

std::string RunnerKinds() {
  return "exit signal output nul delay grandchild daemon flaky join-group join-group-hang leave-cgroup hang "
         "hang-without-timeout timeout-retried interrupt terminate quit tstp kill-runner slow-reader pausing-reader twin "
         "no-cgroup repeat retries flaky-fails fail-fast shard junit";
}

namespace {

// Every case may meet a hang and take its whole time-out in each attempt and each
// round: 24 cases at --timeout 5 with 3 attempts in 3 rounds on one thread are
// 18 minutes, far beyond a smoke run's limit. Rounds, then retries, then threads
// are given up until a round's worst case stays within a few minutes.
Steps KeepWithinRoundBudget(Steps steps) {
  const Plan plan = ReadPlan(steps);
  if (plan.timeout == 0) return steps;
  size_t threads = 1;
  for (const std::string& step : steps) {
    if (step.rfind("option --test-threads ", 0) == 0) threads = std::stoul(step.substr(22));
  }
  constexpr unsigned kWorstSeconds = 120;
  unsigned repeat = plan.repeat, retries = plan.retries;
  auto worst = [&] { return 24 * (plan.timeout + 1) * (retries + 1) * repeat / threads; };
  while (worst() > kWorstSeconds && (repeat > 1 || retries > 0 || threads < 4)) {
    if (repeat > 1) {
      repeat = 1;
    } else if (retries > 0) {
      --retries;
    } else {
      ++threads;
    }
  }
  for (std::string& step : steps) {
    if (step.rfind("option --repeat ", 0) == 0) step = repeat > 1 ? step : "";
    if (step.rfind("option --retries ", 0) == 0) step = retries > 0 ? "option --retries " + std::to_string(retries) : "";
    if (step.rfind("option --test-threads ", 0) == 0) step = "option --test-threads " + std::to_string(threads);
  }
  std::erase(steps, std::string());
  return steps;
}

}  // namespace

Steps DrawRunnerRound(uint64_t seed, const Knobs& knobs) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Steps steps;
  bool timeout = pick(3) != 0;
  // How the run ends: by itself, by a stop signal, by SIGKILL; or it is stopped
  // with SIGTSTP for longer than a case may take, and resumed.
  size_t ending = pick(12);
  const bool pause = ending == 4 && knobs.Allows("tstp");
  std::vector<std::string> kinds;
  for (const char* k : {"exit", "signal", "output", "nul", "delay", "grandchild", "daemon", "flaky", "join-group",
                        "leave-cgroup"}) {
    if (knobs.Allows(k)) kinds.emplace_back(k);
  }
  size_t behaviours = 2 + pick(6);
  // A case that hangs is what --timeout is for: most runs with one meet one.
  if (knobs.Allows(timeout ? "hang" : "hang-without-timeout") && pick(4) != 0) {
    for (size_t i = 1 + pick(2); i > 0; --i) steps.push_back("behave hang");
  }
  for (size_t i = 0; i < behaviours; ++i) {
    std::string b = pick(2) == 0 || kinds.empty() ? "real" : kinds[pick(kinds.size())];
    if (b == "exit") b += ":" + std::to_string(pick(4));
    if (b == "signal") b += pick(2) ? ":9" : ":11";
    if (b == "output") b += ":" + std::to_string(pick(3) ? pick(5000) : 300000);
    if (b == "delay") b += ":0." + std::to_string(pick(5));
    // One that hangs in the runner's own group, where a time-out must still reach it.
    if (b == "join-group" && timeout && knobs.Allows("join-group-hang") && pick(2) == 0) b = "join-group-hang";
    steps.push_back("behave " + b);
  }
  if (pick(3) != 0) steps.push_back(std::string("option ") + kWords[pick(std::size(kWords))]);
  if (pick(4) == 0) steps.push_back(std::string("option --skip ") + kWords[pick(std::size(kWords))]);
  steps.push_back("option --test-threads " + std::to_string(1 + pick(4)));
  // A stopped runner's time is no case's: under SIGTSTP, a time-out every sound
  // case keeps within.
  if (timeout) steps.push_back("option --timeout " + std::to_string(pause ? kSoundCaseSeconds : 1 + pick(2)));
  size_t format = pick(6);
  if (format < 3) steps.push_back("option --format json");
  if (format == 3) steps.push_back("option -q");
  // Passes show their transcripts only so; the oracle needs them to judge a pass.
  if (pick(3) != 0) steps.push_back("option --show-output");
  if (knobs.Allows("retries") && pick(2) == 0 && (!timeout || knobs.Allows("timeout-retried"))) steps.push_back("option --retries " + std::to_string(1 + pick(2)));
  if (knobs.Allows("flaky-fails") && pick(3) == 0) steps.push_back("option --flaky-fails");
  if (knobs.Allows("repeat") && pick(4) == 0) steps.push_back("option --repeat " + std::to_string(2 + pick(2)));
  if (knobs.Allows("fail-fast") && pick(5) == 0) steps.push_back("option --fail-fast");
  if (knobs.Allows("shard") && pick(5) == 0) {
    size_t total = 2 + pick(3);
    steps.push_back("env GTEST_TOTAL_SHARDS=" + std::to_string(total));
    steps.push_back("env GTEST_SHARD_INDEX=" + std::to_string(pick(total)));
  }
  std::vector<std::string> stops;
  for (const auto& [kind, signals] : kStopSignals) {
    if (knobs.Allows(kind)) stops.insert(stops.end(), signals.begin(), signals.end());
  }
  if (ending < 4 && !stops.empty()) {
    // One signal to the suite, or the pair `timeout -s` sends (the suite, then its group).
    steps.push_back("interrupt " + std::to_string(pick(2500)) + (pick(2) ? " once " : " twice ") +
                    stops[pick(stops.size())]);
  } else if (pause) {
    steps.push_back("pause " + std::to_string(pick(2000)) + " " +
                    std::to_string(1000 * kSoundCaseSeconds + 500 + pick(1500)));
  } else if (ending == 5 && knobs.Allows("kill-runner")) {
    steps.push_back("kill-runner " + std::to_string(200 + pick(2000)));
  }
  size_t reader = pick(8);
  if (reader == 0 && knobs.Allows("slow-reader")) steps.push_back("reader pipe-slow");
  if (reader == 1 && knobs.Allows("pausing-reader")) steps.push_back("reader pipe-pause");
  if (knobs.Allows("twin") && pick(6) == 0) steps.push_back("twin");
  if (knobs.Allows("no-cgroup") && pick(4) == 0) steps.push_back("no-cgroup");
  return KeepWithinRoundBudget(std::move(steps));
}

std::optional<Failure> RunRunnerRound(const RunnerStormConfig& config, uint64_t, const Steps& steps) {
  Plan plan = ReadPlan(steps);
  RunnerRound round(config, plan);
  return round.Run();
}

}  // namespace storm
