#pragma once
// How the report looks on what it goes to: colour, the terminal's face, the live
// line and the characters it may use, from the options and the environment.
// No errors.

#include <cstdint>
#include <optional>

#include "report.h"
#include "runner_io.h"
#include "runner_options.h"
#include "selection.h"

namespace testkit {

// `threads` is how many cases run at once: one at a time names each before it runs.
ReportStyle StyleOf(const RunnerOptions& options, const RunnerIo& io,
                    std::optional<std::uint64_t> shuffle_seed, unsigned threads);

}  // namespace testkit
