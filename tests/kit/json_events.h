#pragma once
// libtest's `--format json` events, one JSON object per line, built with
// nlohmann-json so any name or message is escaped correctly. No errors: bytes that
// are not UTF-8 are replaced before they reach the JSON.

#include <chrono>
#include <string>
#include <string_view>

#include "report.h"

namespace testkit {

// {"type":"suite","event":"started","test_count":N}
std::string JsonSuiteStarted(size_t test_count);
// {"type":"test","event":"started","name":…}
std::string JsonTestStarted(std::string_view name);
// {"type":"test","name":…,"event":"ok"|"failed"|"ignored","exec_time":…}, with
// "stdout" holding the message, output and transcript of a failure (of a pass too
// with `show_output`), and the failed attempts' messages of a flaky pass.
std::string JsonTestFinished(const CaseResult& result, bool show_output);
// {"type":"suite","event":"ok"|"failed","passed":…,"failed":…,"ignored":…,
//  "measured":0,"filtered_out":…,"exec_time":…}
std::string JsonSuiteFinished(const Tally& tally, size_t filtered_out,
                              std::chrono::nanoseconds wall);

}  // namespace testkit
