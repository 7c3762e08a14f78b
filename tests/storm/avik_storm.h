#pragma once
// The avik storm: senders, polls with readers of every kind, kills, stops,
// re-registrations and odd files against one perch, and the promises avik's help
// makes about them, checked at the end of every round.
// Errors: a round reports broken promises as its Failure; std::runtime_error only
// when the storm itself cannot set a round up.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "storm_plan.h"

namespace storm {

struct AvikStormConfig {
  std::filesystem::path avik;  // the tool under test
  Knobs knobs;
};

// The kinds a default storm leaves out: faults that are known and being mended.
const std::set<std::string>& AvikKnownFaultKinds();
// Every kind the avik storm can draw, for --help.
std::string AvikKinds();
// What this machine keeps the storm from drawing, said once at its start; empty
// when nothing.
std::string AvikNotes();

Steps DrawAvikRound(uint64_t seed, const Knobs& knobs);
std::optional<Failure> RunAvikRound(const AvikStormConfig& config, uint64_t seed, const Steps& steps);

}  // namespace storm
