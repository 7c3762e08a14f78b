/*
 * Narrows the case table to the indexes that one run takes: filters first, then the shard, then
 * the rerun record, with the cases dropped at each step counted in the totals. Shuffling only
 * fixes a seed here. The selection from before the rerun step is kept, so that DistrustRerunRecord
 * can restore it.
 */
#include "run_plan.h"

#include <random>

#include "rerun_record.h"
#include "text.h"

namespace testkit {
namespace {

void ApplyRerunRecord(Plan& plan, std::span<const CaseRecord> cases, const RunnerIo& io) {
  std::string why;
  std::optional<RerunRecord> last = ReadRerunRecord(io.rerun_record, why);
  if (!last) {
    plan.notes += Diagnostic("--rerun-failed", why + ", so every selected case runs");
    return;
  }
  const size_t before = plan.selected.size();
  plan.before_rerun = plan.selected;
  std::erase_if(plan.selected,
                [&](size_t i) { return last->passed.count(std::string(cases[i].name)) != 0; });
  // With 5 cases selected and 3 of them in the record, 2 stay and the count grows by 3.
  plan.totals.filtered_out += before - plan.selected.size();
  if (plan.selected.empty() && before != 0) {
    plan.notes += "--rerun-failed: nothing to rerun: every selected case passed when it last ran\n";
  }
}

}  // namespace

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

void DistrustRerunRecord(Plan& plan, bool rerun_failed, const std::string& unrecorded) {
  const std::string warning =
      Diagnostic("warning", "the record for --rerun-failed is not kept: " + unrecorded);
  if (rerun_failed && plan.before_rerun.size() > plan.selected.size()) {
    // Must come before `selected` is restored, as the difference would then be 0. Assigning the
    // notes also drops an earlier "nothing to rerun".
    plan.totals.filtered_out -= plan.before_rerun.size() - plan.selected.size();
    plan.selected = plan.before_rerun;
    plan.notes = warning + "--rerun-failed: the record cannot be trusted, so every selected case runs\n";
  } else {
    plan.notes += warning;
  }
}

}  // namespace testkit
