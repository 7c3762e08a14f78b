#pragma once
// Probes the avik storm runs beside its perch: many perches with one refused
// among them, judged by what `list --all --verbose` and `stop --all` say and do;
// and a perch root reached through a symlink or a folder others may write, which
// every command must refuse without touching what lies behind it.
// Errors: a broken promise is a Failure; std::runtime_error when a probe cannot
// be set up.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storm_plan.h"

namespace storm {

struct ProbeContext {
  std::filesystem::path avik;
  std::vector<std::string> env;  // the round's, naming its QVT_HOME
  std::filesystem::path qvt_home;
  std::filesystem::path scratch;  // for output files
  std::filesystem::path lure;     // a folder shaped as a perch, outside the tree
};

// How a perch is refused: `owner` (another uid), `writable` (mode 0777), `link`
// (a symlink to the lure in the perch's place).
inline constexpr const char* kRefusals[] = {"owner", "writable", "link"};
std::optional<Failure> CrowdProbe(const ProbeContext& ctx, size_t perches, size_t refused,
                                  const std::string& refusal);

// How the root is reached: `link` (avikery a symlink to the lure's folder),
// `writable-parent` (QVT_HOME's parent writable by others, without sticky bit).
inline constexpr const char* kRootKinds[] = {"link", "writable-parent"};
std::optional<Failure> RootProbe(const ProbeContext& ctx, const std::string& kind);

}  // namespace storm
