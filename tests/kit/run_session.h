#pragma once
// One run of a plan, every round of --repeat, and what it makes of them: the
// console and JSON report as it goes, the summary, JUnit's rounds and what the
// rerun record learns. What the run leaves behind (an unattributed process, a
// folder that stays) fails it. Not thread-safe: the runner's thread drives it.
// No errors: a case's failure is in its results, the run's in faults().

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "case_pool.h"
#include "case_record.h"
#include "case_result.h"
#include "junit.h"
#include "output_writer.h"
#include "report.h"
#include "run_plan.h"
#include "runner_io.h"
#include "runner_options.h"

namespace testkit {

class Session {
 public:
  Session(const RunnerOptions& options, std::span<const CaseRecord> cases, Plan& plan,
          const RunnerIo& io, OutputWriter& writer);

  // Runs the rounds; true when every case of every round passed.
  bool Run();

  // Fails the run whatever its cases do, for a reason known before it starts.
  void Fail(RunFault fault) { faults_.push_back(std::move(fault)); }

  // Called once the last round has run and what the run left is in faults(),
  // before that round's end is reported: what it returns fails the run too, so
  // the last JSON event and the closing lines can name what went wrong in it
  // (the report, written from there, not being written).
  void BeforeTheEnd(std::function<std::optional<RunFault>()> hook) { before_end_ = std::move(hook); }

  void Summarise(std::chrono::nanoseconds wall);

  const std::vector<RunFault>& faults() const { return faults_; }

  // The cases that passed in every round they ran in, and those that failed or
  // did not finish in some round.
  std::pair<std::set<std::string>, std::set<std::string>> PassedAndNot() const;

  std::string Junit(const JunitRun& run) const;

  int signal() const { return io_.stop != nullptr ? io_.stop->signal() : 0; }

 private:
  // Counts of one case over the rounds of --repeat.
  struct Rounds {
    std::string_view name;
    size_t passed = 0;
    size_t failed = 0;
  };

  bool json() const { return options_.format == ReportFormat::kJson; }
  RunTotals Totals() const;
  bool RunRound();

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
  std::function<std::optional<RunFault>()> before_end_;
};

}  // namespace testkit
