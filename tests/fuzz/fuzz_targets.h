#pragma once
// The fuzz targets: each takes one input of arbitrary bytes, runs a parser or
// encoder on it, and checks what its callers rely on. libFuzzer drives them in the
// clang build (fuzz_main.cc); the unit tests replay their seed corpora and every
// input that once broke one (fuzz_replay_test.cc).
// Error policy: a broken invariant throws FuzzFailure naming it; anything else a
// target does wrong is left to the sanitizers.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

class FuzzFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FuzzFailure("<invariant>: <detail>") unless `holds`.
void Require(bool holds, std::string_view invariant, std::string_view detail = {});

using TargetFn = void (*)(std::string_view input);

struct Target {
  const char* name;
  const char* summary;
  TargetFn run;
};

void FuzzMessageDecoder(std::string_view input);
void FuzzPerchRecord(std::string_view input);
void FuzzLiveIds(std::string_view input);
void FuzzAvikArgs(std::string_view input);
void FuzzPollFraming(std::string_view input);
void FuzzRunnerOptions(std::string_view input);
void FuzzLossyText(std::string_view input);

inline constexpr Target kTargets[] = {
    {"message_decoder", "a message file decodes, and re-encodes to the same message", FuzzMessageDecoder},
    {"perch_record", "info.json reads as a full JSON parser reads it", FuzzPerchRecord},
    {"live_ids", "LIVE_AGENT_IDS.json is updated, or left alone with a reason", FuzzLiveIds},
    {"avik_args", "every command's argument parsing", FuzzAvikArgs},
    {"poll_framing", "what a poll prints decodes back to the stored message", FuzzPollFraming},
    {"runner_options", "the suite runner's command line", FuzzRunnerOptions},
    {"lossy_text", "lossy UTF-8 decoding, quoting and terminal escaping", FuzzLossyText},
};

const Target* FindTarget(std::string_view name);

// Splits an input into arguments at NUL bytes, the way argv arrives.
std::vector<std::string> SplitArgs(std::string_view input);

}  // namespace fuzz
