#pragma once
// The catalogue of faults the stand-in can inject, chosen by name through
// AVIK_FAULT. A fault concerns some invocations only; the others run the real
// tool unchanged. Errors: an injection throws testkit::RunError when the real tool
// cannot be run, and a fault whose choice keeps a record in the home throws it
// when that record cannot be kept.

#include <span>
#include <string_view>

#include "child_process.h"
#include "invocation.h"

namespace avik_fault {

struct Fault {
  std::string_view name;
  bool (*concerns)(const Invocation&);
  // What the caller must see: the bytes of both streams and how the tool ended.
  // Faults that stream or replace the process write their output themselves.
  testkit::RunResult (*inject)(const Invocation&);
};

// Faults of the one-shot commands, of their near misses, of tools that lean on the
// suite's fixtures, of how a tool is run (its form, its history in the home, its
// environment), of poll and send, and of the times poll and send take.
std::span<const Fault> OneShotFaults();
std::span<const Fault> NearMissFaults();
std::span<const Fault> FixtureFaults();
std::span<const Fault> RunFaults();
std::span<const Fault> PollFaults();
std::span<const Fault> PollTimingFaults();

// nullptr when no fault has that name.
const Fault* FindFault(std::string_view name);

}  // namespace avik_fault
