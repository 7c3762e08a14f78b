#pragma once
// Runs the selected cases on a pool of worker threads, with capture, a time limit
// and still-running notices, reporting each case as it finishes. Never throws for a
// case's failure; a worker thread that cannot be started is told, and the run goes
// on with those it has (on the calling thread when it has none).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "containment.h"
#include "case_record.h"
#include "case_result.h"
#include "interruption.h"
#include "job_control.h"
#include "report.h"

namespace testkit {

struct PoolOptions {
  unsigned threads = 1;  // 1: one after another in the given order
  bool nocapture = false;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds notice_interval{60000};
  // When given, a request stops the run: see RunCasePool.
  StopRequest* stop = nullptr;
  // When given, a pause stops the running cases' processes and their clocks
  // (time-out and slow notices) until the run resumes.
  JobControl* job_control = nullptr;
  bool run_ignored = false;       // run cases marked ignored instead of reporting them so
  bool fail_fast = false;         // start no case after the first failure
  unsigned retries = 0;           // run a failed case again up to this many times
  bool keep_transcripts = false;  // of passing cases too
  // How long a tool's streams may stay open after it has ended before whatever
  // holds them is a leak of the case.
  std::chrono::milliseconds leak_timeout{100};
  // A cgroup per case, or the orphans a case's processes leave found by what they
  // carry of it; nullptr: process groups alone.
  const Containment* containment = nullptr;
  OutputWriter* notes = nullptr;  // where a thread that cannot start is told
  // Where the sandbox folders that could not be removed, even once their case had
  // ended, are added.
  std::vector<std::filesystem::path>* unremoved = nullptr;
};

// Runs cases[selected[k]] for every k; the results come in the order of `selected`.
// A case that times out is reported at once and its children's groups are killed;
// its thread is still joined before this returns. An attempt that times out while
// it has a retry left has its processes killed and, once it has unwound (within
// 2 s; else the case fails as timed out), is retried like any failed attempt. A case that leaves a process
// alive in its cgroup or one of its groups, or one that its sandbox home shows to
// be its own, fails, and the process is killed; so does a process holding a tool's
// streams beyond the leak timeout after the tool ended, and a sandbox folder that
// cannot be removed even after the case. On a stop request no
// further case starts: those left are reported as not run, the running ones have
// their groups killed and their blocking reads released, and a running case that
// then fails is reported as interrupted. With `fail_fast` the first failure ends the
// run the same way, without killing anything: the running cases finish. A case that
// fails and then passes on a retry is flaky; every attempt is kept, and a case's
// duration is that of all its attempts.
std::vector<CaseResult> RunCasePool(std::span<const CaseRecord> cases,
                                    std::span<const size_t> selected, const PoolOptions& options,
                                    Reporter& reporter);

}  // namespace testkit
