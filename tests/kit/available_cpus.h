#pragma once
// How many cases can usefully run at once: the processors this process may run
// on, bounded by its cgroup's CPU quota. No errors: what cannot be read counts as
// no limit, and the answer is at least 1.

#include <optional>
#include <string_view>

namespace testkit {

unsigned AvailableCpus();

// The whole processors a cgroup v2 "cpu.max" text ("<quota> <period>" or
// "max <period>") allows, rounded up; nullopt when it sets no limit or cannot be read.
std::optional<unsigned> CpuMaxLimit(std::string_view cpu_max);

}  // namespace testkit
