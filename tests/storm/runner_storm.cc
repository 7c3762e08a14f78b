#include "runner_storm.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "fd.h"
#include "junit_verdicts.h"
#include "storm_process.h"
#include "temp_dir.h"

namespace storm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const char* const kWords[] = {"native_list", "deliver", "poll", "setup", "session", "live",
                              "reply", "stop", "native_send", "deferred", "identity", "native_"};

struct Plan {
  std::vector<std::string> behaviours;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<unsigned> interrupt_ms;
  bool interrupt_twice = false;
  unsigned timeout = 0;
  unsigned repeat = 1;
  bool json = false, pretty = true, flaky_fails = false;
};

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

Plan ReadPlan(const Steps& steps) {
  Plan plan;
  // The last --format holds, and any --format wins over -q, in either order.
  std::optional<std::string> format;
  bool quiet = false;
  for (const std::string& step : steps) {
    std::vector<std::string> w = Words(step);
    if (w.size() < 2) continue;
    if (w[0] == "behave") {
      plan.behaviours.push_back(w[1]);
    } else if (w[0] == "option") {
      plan.args.insert(plan.args.end(), w.begin() + 1, w.end());
      if (w[1] == "--timeout" && w.size() > 2) plan.timeout = static_cast<unsigned>(std::stoul(w[2]));
      if (w[1] == "--repeat" && w.size() > 2) plan.repeat = static_cast<unsigned>(std::stoul(w[2]));
      if (w[1] == "--format") format = w.size() > 2 ? w[2] : "";
      if (w[1] == "-q") quiet = true;
      if (w[1] == "--flaky-fails") plan.flaky_fails = true;
    } else if (w[0] == "env") {
      plan.env.push_back(w[1]);
    } else if (w[0] == "interrupt") {
      plan.interrupt_ms = static_cast<unsigned>(std::stoul(w[1]));
      plan.interrupt_twice = w.size() > 2 && w[2] == "twice";
    }
  }
  if (plan.behaviours.empty()) plan.behaviours.push_back("real");
  plan.json = format == "json";
  plan.pretty = format ? *format == "pretty" : !quiet;
  return plan;
}

using Outcomes = std::map<std::string, bool>;  // case -> passed

std::optional<Failure> Compare(const Outcomes& junit, const Outcomes& other, const std::string& what) {
  for (const auto& [name, passed] : junit) {
    auto it = other.find(name);
    if (it == other.end()) return Failure{what, name + " is in JUnit but not in the " + what.substr(9)};
    if (it->second != passed) {
      return Failure{what, name + ": JUnit says " + (passed ? "passed" : "failed") + ", the " +
                               what.substr(9) + " says " + (it->second ? "passed" : "failed")};
    }
  }
  for (const auto& [name, passed] : other) {
    if (!junit.count(name)) return Failure{what, name + " is in the " + what.substr(9) + " but not in JUnit"};
  }
  return std::nullopt;
}

Outcomes JsonOutcomes(const std::string& out) {
  Outcomes outcomes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("type", "") != "test") continue;
    std::string event = e.value("event", "");
    if (event == "ok" || event == "failed") outcomes[e.value("name", "")] = event == "ok";
  }
  return outcomes;
}

Outcomes ConsoleOutcomes(const std::string& out, bool flaky_fails) {
  Outcomes outcomes;
  static const std::regex kLine(R"(^test (\S+) \.\.\. (\S+))");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    std::string word = m[2];
    if (word == "ignored") continue;
    outcomes[m[1]] = word == "ok" || (word == "FLAKY" && !flaky_fails);
  }
  return outcomes;
}

}  // namespace

const std::set<std::string>& RunnerKnownFaultKinds() {
  // Issue-tracked faults of the runner; README says which to turn on as each is mended.
  // Not a fault: without --timeout a hanging tool holds its case for the stand-in's
  // whole 30 s sleep, every round, far beyond a smoke run. `--with` draws it.
  static const std::set<std::string> kinds = {"hang-without-timeout"};
  return kinds;
}

std::string RunnerKinds() {
  return "exit signal output nul delay grandchild daemon flaky hang hang-without-timeout interrupt "
         "repeat retries flaky-fails fail-fast shard junit";
}

Steps DrawRunnerRound(uint64_t seed, const Knobs& knobs) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Steps steps;
  bool timeout = pick(3) != 0;
  std::vector<std::string> kinds;
  for (const char* k : {"exit", "signal", "output", "nul", "delay", "grandchild", "daemon", "flaky"}) {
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
    steps.push_back("behave " + b);
  }
  if (pick(3) != 0) steps.push_back(std::string("option ") + kWords[pick(std::size(kWords))]);
  if (pick(4) == 0) steps.push_back(std::string("option --skip ") + kWords[pick(std::size(kWords))]);
  steps.push_back("option --test-threads " + std::to_string(1 + pick(4)));
  if (timeout) steps.push_back("option --timeout " + std::to_string(1 + pick(2)));
  size_t format = pick(6);
  if (format < 3) steps.push_back("option --format json");
  if (format == 3) steps.push_back("option -q");
  if (knobs.Allows("retries") && pick(2) == 0) steps.push_back("option --retries " + std::to_string(1 + pick(2)));
  if (knobs.Allows("flaky-fails") && pick(3) == 0) steps.push_back("option --flaky-fails");
  if (knobs.Allows("repeat") && pick(4) == 0) steps.push_back("option --repeat " + std::to_string(2 + pick(2)));
  if (knobs.Allows("fail-fast") && pick(5) == 0) steps.push_back("option --fail-fast");
  if (knobs.Allows("shard") && pick(5) == 0) {
    size_t total = 2 + pick(3);
    steps.push_back("env GTEST_TOTAL_SHARDS=" + std::to_string(total));
    steps.push_back("env GTEST_SHARD_INDEX=" + std::to_string(pick(total)));
  }
  if (knobs.Allows("interrupt") && pick(3) == 0) {
    // One SIGINT to the suite, or the pair `timeout -s INT` sends (the suite, then its group).
    steps.push_back("interrupt " + std::to_string(pick(2500)) + (pick(2) ? " once" : " twice"));
  }
  return steps;
}

std::optional<Failure> RunRunnerRound(const RunnerStormConfig& config, uint64_t, const Steps& steps) {
  Plan plan = ReadPlan(steps);
  testkit::TempDir dir = testkit::TempDir::Create("runner-storm");
  fs::create_directories(dir.path() / "tmp");
  fs::path junit = dir.path() / "report.xml";
  std::string table;
  for (const std::string& b : plan.behaviours) table += (table.empty() ? "" : ";") + b;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + (dir.path() / "tmp").string(),
                                  "STORM_STANDIN=" + table, "STORM_REAL_AVIK=" + config.real_avik.string(),
                                  "STORM_MARK=" + dir.path().string(), "NO_COLOR=1"};
  env.insert(env.end(), plan.env.begin(), plan.env.end());
  std::vector<std::string> argv = {config.suite.string()};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  argv.push_back("--junit");
  argv.push_back(junit.string());
  fs::path out_path = dir.path() / "stdout", err_path = dir.path() / "stderr";
  testkit::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  testkit::Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  testkit::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Proc suite = Start(argv, env, null.get(), out.get(), err.get());
  if (plan.interrupt_ms) {
    WaitFor(suite, milliseconds(*plan.interrupt_ms));
    if (!suite.reaped) ::kill(suite.pid, SIGINT);
    if (!suite.reaped && plan.interrupt_twice) ::kill(-suite.pid, SIGINT);
  }
  // Every case may take its time-out, one thread at a time, with some slack, in
  // every round; a hang without one ends when the stand-in's 30 s sleep does.
  const unsigned per_case = plan.timeout != 0 ? plan.timeout + 1 : 31;
  milliseconds bound((30000 + 24 * 1000 * per_case) * plan.repeat);
  if (!WaitFor(suite, bound)) {
    if (Interrupted()) {
      // The suite cleans up after its own cases when it is stopped as a user would.
      ::kill(suite.pid, SIGINT);
      for (int i = 0; i < 100 && !TryReap(suite); ++i) std::this_thread::sleep_for(milliseconds(50));
    }
    KillGroup(suite);
    for (pid_t pid : ProcessesCarrying(dir.path().string())) ::kill(pid, SIGKILL);
    return Failure{"bound", "the run did not end within " + std::to_string(bound.count() / 1000) + " s"};
  }
  std::string console = testkit::ReadFileOrEmpty(out_path.string());
  std::string args;
  for (const std::string& a : plan.args) args += " " + a;
  auto fail = [&](Failure f) {
    f.detail += " [native_avik" + args + ", " + suite.Describe() + "]";
    return f;
  };

  std::vector<pid_t> left = ProcessesCarrying(dir.path().string());
  if (!left.empty()) {
    std::string names;
    for (pid_t pid : left) {
      names += " " + CommandName(pid) + " (pid " + std::to_string(pid) + ")";
      ::kill(pid, SIGKILL);
    }
    return fail({"survivor", "processes outlived the run:" + names});
  }
  if (!fs::is_empty(dir.path() / "tmp")) {
    return fail({"leftover", "the run left " + fs::directory_iterator(dir.path() / "tmp")->path().filename().string() +
                                 " in $TMPDIR"});
  }
  // A Ctrl-C before the runner's main() can only end it as it ends any program;
  // such a run claims nothing, so no report may exist.
  if (WIFSIGNALED(suite.status)) {
    if (WTERMSIG(suite.status) == SIGINT && plan.interrupt_ms && !fs::exists(junit)) return std::nullopt;
    return fail({"exit-status", "ended by a signal that was not an interruption before main()"});
  }
  Outcomes junit_outcomes;
  try {
    // The last round that ran a case gives its outcome, as on the console.
    for (const auto& [name, verdict] : suite_probe::ReadJunitTestcases(junit)) {
      // A case that never started (--fail-fast, an interruption) is no outcome.
      if (!verdict.passed && verdict.message == "skipped") continue;
      junit_outcomes[name] = verdict.passed;
    }
  } catch (const std::exception& e) {
    return fail({"junit", std::string("no readable JUnit report: ") + e.what()});
  }
  size_t failed = 0;
  for (const auto& [name, passed] : junit_outcomes) failed += passed ? 0 : 1;
  int code = WIFEXITED(suite.status) ? WEXITSTATUS(suite.status) : -1;
  int expected = plan.interrupt_ms && code == 130 ? 130 : failed > 0 ? 1 : 0;
  if (code != expected) {
    return fail({"exit-status", "exit status " + std::to_string(code) + ", while JUnit has " +
                                    std::to_string(failed) + " failed of " +
                                    std::to_string(junit_outcomes.size())});
  }
  if (plan.json) {
    if (auto f = Compare(junit_outcomes, JsonOutcomes(console), "junit-vs-json stream")) return fail(*f);
  } else if (plan.pretty) {
    if (auto f = Compare(junit_outcomes, ConsoleOutcomes(console, plan.flaky_fails), "junit-vs-console")) {
      return fail(*f);
    }
  }
  if (!plan.json) {
    // The summary counts every round of --repeat; so does JUnit, a testsuite each.
    static const std::regex kSummary(R"(result: (\d+) passed(?: \(\d+ flaky\))?, (\d+) failed)");
    std::smatch m;
    if (!std::regex_search(console, m, kSummary)) return fail({"summary", "no summary line on the console"});
    const std::string xml = testkit::ReadFileOrEmpty(junit.string());
    const size_t cases = Occurrences(xml, "<testcase "), failures = Occurrences(xml, "<failure "),
                 skipped = Occurrences(xml, "<skipped");
    if (std::stoul(m[2]) != failures || std::stoul(m[1]) != cases - failures - skipped) {
      return fail({"summary", "the console says " + m[0].str() + ", JUnit " +
                                  std::to_string(cases - failures - skipped) + " passed, " +
                                  std::to_string(failures) + " failed"});
    }
  }
  return std::nullopt;
}

}  // namespace storm
