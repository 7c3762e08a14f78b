#pragma once
// libtest's `--format json` events, one JSON object per line, built with
// nlohmann-json so any name or message is escaped correctly. No errors: bytes that
// are not UTF-8 are replaced before they reach the JSON.

#include <chrono>
#include <string>
#include <string_view>

#include "case_result.h"

namespace testkit {

// {"type":"suite","event":"started","test_count":N}
std::string JsonSuiteStarted(size_t test_count);
// {"type":"test","event":"started","name":…}
std::string JsonTestStarted(std::string_view name);
// {"type":"test","name":…,"event":"ok"|"failed"|"ignored","exec_time":…}: the event
// follows OutcomeOf (a case that never began is "ignored", with its reason as
// "message"). "stdout" holds every failed attempt's message, output and
// transcript, and those of the last attempt when it failed (or with `show_output`).
std::string JsonTestFinished(const CaseResult& result, bool show_output, bool flaky_fails);
// {"type":"suite","event":"ok"|"failed","passed":…,"failed":…,"ignored":…,
//  "measured":0,"filtered_out":…,"exec_time":…}, "ignored" counting the cases
// that never began, so the counts add up to test_count; "other_shards" when some.
std::string JsonSuiteFinished(const Tally& tally, const RunTotals& totals,
                              std::chrono::nanoseconds wall);

}  // namespace testkit
