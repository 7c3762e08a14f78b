/*
 * Works out how many processors this process can use, as the smaller of two bounds. One is the
 * scheduler's affinity mask; the other is the lowest CPU quota found on the way from the process's
 * own cgroup up to the root, with each cpu.max text read by CpuMaxLimit. A quota that cannot be
 * read sets no bound.
 */
#include "available_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <thread>

#include "fd.h"

namespace testkit {
namespace {

// The number must fill the whole text, so "max" and "100x" both fail.
bool ParseNumber(std::string_view text, unsigned long long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

unsigned AffinityCpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// The tightest cpu.max from this process's cgroup v2 up to the root.
std::optional<unsigned> CgroupCpus() {
  // "0::/some/path" is the cgroup v2 line of /proc/self/cgroup.
  const std::string cgroups = ReadFileOrEmpty("/proc/self/cgroup");
  const size_t line = cgroups.find("0::");
  if (line == std::string::npos) return std::nullopt;
  // "0::/a/b" gives "/a/b". The leading slash is dropped below, because joining an absolute path
  // would replace /sys/fs/cgroup instead of extending it.
  std::string relative = cgroups.substr(line + 3, cgroups.find('\n', line) - line - 3);
  std::filesystem::path dir = std::filesystem::path("/sys/fs/cgroup") / relative.substr(1);
  std::optional<unsigned> tightest;
  for (;;) {
    if (std::optional<unsigned> limit = CpuMaxLimit(ReadFileOrEmpty(dir / "cpu.max"))) {
      tightest = std::min(tightest.value_or(*limit), *limit);
    }
    // Tested after the read, so the root's own cpu.max is looked at before the walk ends.
    if (dir == "/sys/fs/cgroup" || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return tightest;
}

}  // namespace

std::optional<unsigned> CpuMaxLimit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned long long quota = 0, period = 0;
  if (!ParseNumber(cpu_max.substr(0, space), quota) ||
      !ParseNumber(cpu_max.substr(space + 1), period) || quota == 0 || period == 0) {
    return std::nullopt;  // "max", or nothing readable
  }
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2.
  return static_cast<unsigned>(std::max<unsigned long long>(1, (quota + period - 1) / period));
}

unsigned AvailableCpus() {
  // hardware_concurrency() may return 0 when the count is unknown.
  unsigned cpus = std::max(1u, AffinityCpus());
  if (std::optional<unsigned> quota = CgroupCpus()) cpus = std::min(cpus, *quota);
  return std::max(1u, cpus);
}

}  // namespace testkit
