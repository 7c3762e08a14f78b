#pragma once
// The runner storm: the suite, built against a stand-in whose misbehaviour is
// drawn per case, run with random options and sometimes interrupted; its exit
// status, console, JUnit file and JSON stream must agree on every case, and it
// must leave nothing behind and end within its bounds.
// Errors: a round reports broken promises as its Failure; std::runtime_error only
// when the storm itself cannot set a round up.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "storm_plan.h"

namespace storm {

struct RunnerStormConfig {
  std::filesystem::path suite;      // native_avik bound to storm_standin.sh
  std::filesystem::path real_avik;  // what the stand-in runs when it behaves
  Knobs knobs;
};

const std::set<std::string>& RunnerKnownFaultKinds();
std::string RunnerKinds();

Steps DrawRunnerRound(uint64_t seed, const Knobs& knobs);
std::optional<Failure> RunRunnerRound(const RunnerStormConfig& config, uint64_t seed, const Steps& steps);

}  // namespace storm
