#pragma once
// Which cases a run takes, in the order it takes them, and where the others went:
// the filters, the shard, --rerun-failed's record and --shuffle's seed. No errors:
// a record that cannot be read or kept is a note, and every selected case runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "case_record.h"
#include "case_result.h"
#include "runner_io.h"
#include "runner_options.h"
#include "selection.h"

namespace testkit {

struct Plan {
  std::vector<size_t> selected;
  size_t chosen = 0;  // what the filters selected, before sharding and --rerun-failed
  RunTotals totals;
  std::optional<std::uint64_t> seed;
  std::string notes;  // for stderr
  // What --rerun-failed left out, for a run that finds it cannot trust the record.
  std::vector<size_t> before_rerun;
};

Plan MakePlan(const RunnerOptions& options, std::span<const CaseRecord> cases,
              const ShardSpec& shard, const RunnerIo& io);

// The record could not be updated at the run's start (`unrecorded` says why): it
// is named, and --rerun-failed takes back every case it left out, since what the
// record said may be older than runs that could not update it either.
void DistrustRerunRecord(Plan& plan, bool rerun_failed, const std::string& unrecorded);

}  // namespace testkit
