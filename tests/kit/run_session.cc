/*
 * Settles how many cases may run at once, then drives the rounds. Each finished round is appended
 * to junit_rounds_, and the summary, the JUnit text and the rerun sets are all computed from that
 * list, so they cover only rounds that have ended by the time they are asked for. Faults of the
 * run itself gather apart in faults_, which Totals() hands to the reporter with the signal, if one
 * came.
 */
#include "run_session.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "available_cpus.h"
#include "containment.h"
#include "resource_limits.h"
#include "run_style.h"
#include "text.h"

namespace testkit {
namespace {

using Stream = OutputWriter::Stream;

// What the run leaves that no case answered for: processes that no case owned,
// killed now, and sandbox folders that still cannot be removed.
std::vector<RunFault> LeftBehind(const Containment* containment,
                                 const std::vector<std::filesystem::path>& unremoved) {
  std::vector<RunFault> faults;
  // Orphaned descendants are handed to this process only while it is a subreaper; without that
  // there is nothing here to find.
  if (containment != nullptr && containment->subreaper) {
    for (const std::string& process : KillUnattributed()) {
      faults.push_back({"unattributed leak", "unattributed leak: " + process});
    }
  }
  for (const std::filesystem::path& path : unremoved) {
    std::error_code error;
    // A second try, after the kills above. A folder that has gone meanwhile is no error, so only
    // one that still resists becomes a fault.
    std::filesystem::remove_all(path, error);
    if (error) {
      faults.push_back({"sandbox not removed",
                        "cannot remove " + path.string() + ": " + error.message()});
    }
  }
  return faults;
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
  // Only ever lowers the count: if 3 would run at once and 2 fit, threads becomes 2; if all 3 fit,
  // it stays 16.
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

}  // namespace

// pool_ is declared before reporter_, so the style sees the thread count after the descriptor
// limit has cut it. Options, plan and io are kept by reference and must outlive the session.
Session::Session(const RunnerOptions& options, std::span<const CaseRecord> cases, Plan& plan,
                 const RunnerIo& io, OutputWriter& writer)
    : options_(options), cases_(cases), plan_(plan), io_(io), writer_(writer),
      pool_(PoolOptionsOf(options, io, plan, writer)),
      reporter_(writer, StyleOf(options, io, plan.seed, pool_.threads)) {
  for (size_t i : plan.selected) rounds_.push_back({cases[i].name});
  // The pool options now point into this object, so a session must stay where it was built.
  pool_.unremoved = &unremoved_;
}

bool Session::Run() {
  // Seeded once, outside the loop: each round shuffles the previous round's order further, and the
  // same seed repeats the whole sequence of orders.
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
    // RunRound() has already added its round, so the size counts finished rounds: with --repeat 3
    // the third is the last.
    last = junit_rounds_.size() == options_.repeat || signal() != 0 ||
           (stop_after_failure && !round_passed);
    // What the run left behind fails it, so the last round's end says so.
    if (last) {
      left_behind = LeftBehind(io_.containment, unremoved_);
      // Added before the hook runs, because the hook reads faults() for the report it writes.
      faults_.insert(faults_.end(), left_behind.begin(), left_behind.end());
      if (before_end_) {
        if (std::optional<RunFault> fault = before_end_()) faults_.push_back(std::move(*fault));
      }
    }
    const JunitRound& round = junit_rounds_.back();
    reporter_.RoundEnded(round.results, round.wall, Totals());
  }
  // Faults from Fail() or the hook do not change this result; the caller has to check for those
  // itself.
  return all_passed && left_behind.empty();
}

void Session::Summarise(std::chrono::nanoseconds wall) {
  if (options_.repeat > 1 && !json()) {
    std::string out = "\nrounds: " + std::to_string(junit_rounds_.size()) + '\n';
    for (const Rounds& r : rounds_) {
      out += "    " + std::string(r.name) + ": " + std::to_string(r.passed) + " passed, " +
             std::to_string(r.failed) + " failed\n";
    }
    writer_.WriteFinal(Stream::kOut, out);
  }
  std::vector<CaseResult> all;
  // One entry per case and round: 2 cases over 3 rounds give 6 results.
  for (const JunitRound& round : junit_rounds_) {
    all.insert(all.end(), round.results.begin(), round.results.end());
  }
  if (json()) {
    for (const RunFault& f : faults_) {
      writer_.WriteFinal(Stream::kErr, Diagnostic("error", f.message));
    }
  }
  reporter_.Summary(all, wall, Totals());
}

std::pair<std::set<std::string>, std::set<std::string>> Session::PassedAndNot() const {
  std::set<std::string> passed, failed;
  for (const JunitRound& round : junit_rounds_) {
    for (const CaseResult& r : round.results) {
      const Outcome o = OutcomeOf(r, options_.flaky_fails);
      if (o == Outcome::kPassed) passed.emplace(r.name);
      if (o == Outcome::kFailed || o == Outcome::kNotRun) failed.emplace(r.name);
    }
  }
  // One bad round outweighs the good ones: a case that passed in round 1 and failed in round 2 is
  // only in the second set. A case that was ignored throughout is in neither.
  for (const std::string& name : failed) passed.erase(name);
  return {passed, failed};
}

std::string Session::Junit(const JunitRun& run) const {
  std::ostringstream xml;
  // Faults come from `run`, not from faults_, so the caller copies them in first.
  WriteJunit(xml, run, junit_rounds_);
  return xml.str();
}

RunTotals Session::Totals() const {
  RunTotals totals = plan_.totals;
  totals.signal = signal();
  totals.faults = faults_;
  return totals;
}

bool Session::RunRound() {
  JunitRound round;
  // Wall-clock time dates the round; the steady clock measures it, so a clock adjustment cannot
  // distort the duration.
  round.timestamp = JunitTimestamp(std::chrono::system_clock::now());
  const auto start = std::chrono::steady_clock::now();
  reporter_.Running(plan_.selected.size());
  round.results = RunCasePool(cases_, plan_.selected, pool_, reporter_);
  round.wall = std::chrono::steady_clock::now() - start;
  bool passed = true;
  for (const CaseResult& r : round.results) {
    const Outcome o = OutcomeOf(r, options_.flaky_fails);
    // Ignored cases neither fail the round nor count in the table. Any other outcome but a pass, a
    // case that never ran included, does both as a failure.
    if (o == Outcome::kIgnored) continue;
    passed = passed && o == Outcome::kPassed;
    for (Rounds& counts : rounds_) {
      if (counts.name == r.name) ++(o == Outcome::kPassed ? counts.passed : counts.failed);
    }
  }
  junit_rounds_.push_back(std::move(round));
  return passed;
}

}  // namespace testkit
