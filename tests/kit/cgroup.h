#pragma once
// cgroup v2 for the case runner: where this process's own cgroup lies, and a
// cgroup per case that every process of the case is born into (see
// process_spawn.h), so that it lists and ends them all, even one that left its
// process group and cleared its environment.
// Errors: none thrown. Finding and creating report their reason as text; the
// clean-up paths are noexcept and do what they can.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"

namespace testkit {

// This process's own cgroup in a mounted cgroup2 hierarchy (from
// /proc/self/mountinfo and /proc/self/cgroup), if a cgroup can be made under it
// and a child started into one; otherwise nullopt and the reason in `why_not`.
// Starts and ends a child to find out, so call it before any thread starts. The
// empty cgroups that ended runs left there (a second Ctrl-C, a SIGKILL) go first.
std::optional<std::filesystem::path> UsableCgroupParent(std::string& why_not);

class CaseCgroup {
 public:
  // A new cgroup under `parent`; nullopt when it cannot be made.
  static std::optional<CaseCgroup> Create(const std::filesystem::path& parent);

  CaseCgroup(CaseCgroup&& other) noexcept = default;
  CaseCgroup& operator=(CaseCgroup&& other) noexcept;
  CaseCgroup(const CaseCgroup&) = delete;
  CaseCgroup& operator=(const CaseCgroup&) = delete;
  // Remove(), its reason dropped.
  ~CaseCgroup();

  // The cgroup's directory, for CLONE_INTO_CGROUP.
  int fd() const { return dir_.get(); }
  // The processes in it and in the cgroups a tool made inside it that are alive
  // (not zombies).
  std::vector<pid_t> Members() const;
  // SIGKILL to every process in it and below at once, a fork under way included.
  void Kill() const noexcept;
  // Freezes (or thaws) every process in it and below; false when it cannot.
  bool Freeze(bool frozen) const noexcept;
  // Kills what is left in it, reaps those that came to this process, and removes
  // it with the cgroups made inside it, deepest first. Returns, for one that
  // stays, "cannot remove <path>: <reason>"; nullopt when all went.
  std::optional<std::string> Remove() noexcept;

 private:
  explicit CaseCgroup(std::filesystem::path path, Fd dir)
      : path_(std::move(path)), dir_(std::move(dir)) {}

  std::filesystem::path path_;
  Fd dir_;
};

}  // namespace testkit
