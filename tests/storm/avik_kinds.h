#pragma once
// Names the avik storm's steps share between drawing them and running them.

namespace storm {

// Odd files dropped into the perch.
inline constexpr const char* kDrops[] = {"junk",     "fifo", "link",     "badsender", "polling-fifo",
                                         "corrupt-blocked", "dir", "hardlink", "badname",   "longname"};
// An injection that kills the command at its call rather than failing the call.
inline constexpr const char* kKilled = "KILL";

}  // namespace storm
