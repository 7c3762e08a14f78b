#pragma once
// libtest's `--format json` events, one JSON object per line, built with
// nlohmann-json so any name or message is escaped correctly. No errors: bytes that
// are not UTF-8 are replaced before they reach the JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "case_record.h"
#include "case_result.h"

namespace testkit {

// {"type":"suite","event":"started","test_count":N}, with "shuffle_seed" when shuffled.
std::string JsonSuiteStarted(size_t test_count, std::optional<std::uint64_t> shuffle_seed);
// {"type":"test","event":"started","name":…}
std::string JsonTestStarted(std::string_view name);
// {"type":"test","event":"timeout","name":…}: the case passed the slow mark.
std::string JsonTestTimeout(std::string_view name);
// {"type":"test","name":…,"event":"ok"|"failed"|"ignored","exec_time":…}: the event
// follows OutcomeOf (a case that never began is "ignored", with its reason as
// "message"); a timed-out failure has "reason":"time limit exceeded". "stdout"
// holds every failed attempt's message, output and transcript, and those of the
// last attempt when it failed (or with `show_output`).
std::string JsonTestFinished(const CaseResult& result, bool show_output, bool flaky_fails);
// {"type":"suite","event":"ok"|"failed","passed":…,"failed":…,"ignored":…,
//  "measured":0,"filtered_out":…,"exec_time":…}, "ignored" counting the cases
// that never began, so the counts add up to test_count; "other_shards" when some;
// "failed" with "run_failed":[messages] when something failed the run itself.
std::string JsonSuiteFinished(const Tally& tally, const RunTotals& totals,
                              std::chrono::nanoseconds wall);

// --list --format json: {"type":"suite","event":"discovery"}, then per case
// {"type":"test","event":"discovered","name":…,"ignore":…,"ignore_message":…,
//  "source_path":…,"start_line":…,"start_col":…,"end_line":…,"end_col":…}, then
// {"type":"suite","event":"completed","tests":N,"benchmarks":0,"total":N,"ignored":M}.
std::string JsonDiscoveryStarted();
std::string JsonTestDiscovered(const CaseRecord& record);
std::string JsonDiscoveryCompleted(size_t tests, size_t ignored);

}  // namespace testkit
