#pragma once
// Temp files left by writers that died between writing and renaming. Every temp
// name avik makes carries its writer's pid as the last field but one:
// "<time>.<pid>.<random>" in a perch's tmp/, and ".<name>.tmp.<pid>.<random>"
// beside a file that WriteFileAtomicAt replaces (info.json and ready in a
// perch, LIVE_AGENT_IDS.json in $HOME/.claude). A temp whose writer is gone is
// not coming back for; one older than max_age_seconds had its pid used again.
// Error policy: nothing throws; what cannot be removed stays for the next sweep.

#include <cstdint>
#include <string_view>

namespace avik {

// A temp file whose writer's pid still lives, yet this old, had its pid reused.
inline constexpr int64_t kStaleTempSeconds = 3600;

// Everything in the tmp/ directory open at dir_fd whose writer is gone.
void SweepTempDir(int dir_fd, int64_t max_age_seconds);
// The perch's tmp/, and the temps of its info.json and ready.
void SweepStaleTemps(int perch_fd, int64_t max_age_seconds);
// The temps WriteFileAtomicAt made in dir_fd for `file_name`.
void SweepReplacedTemps(int dir_fd, std::string_view file_name, int64_t max_age_seconds);

}  // namespace avik
