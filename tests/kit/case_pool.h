#pragma once
// Runs the selected cases on a pool of worker threads, with capture, a time limit
// and still-running notices, reporting each case as it finishes. Never throws for a
// case's failure; a thread that cannot be started is a std::system_error.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "case_record.h"
#include "case_result.h"
#include "interruption.h"
#include "report.h"

namespace testkit {

struct PoolOptions {
  unsigned threads = 1;  // 1: one after another in the given order
  bool nocapture = false;
  std::optional<std::chrono::seconds> timeout;
  std::chrono::milliseconds notice_interval{60000};
  // When given, a request stops the run: see RunCasePool.
  StopRequest* stop = nullptr;
  bool run_ignored = false;       // run cases marked ignored instead of reporting them so
  bool fail_fast = false;         // start no case after the first failure
  unsigned retries = 0;           // run a failed case again up to this many times
  bool keep_transcripts = false;  // of passing cases too
};

// Runs cases[selected[k]] for every k; the results come in the order of `selected`.
// A case that times out is reported at once and its children's groups are killed;
// its thread is still joined before this returns. A case that leaves a process
// alive in one of its groups fails, and the process is killed. On a stop request no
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
