#include "cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "clone_spawn.h"
#include "owner_tag.h"
#include "proc_table.h"
#include "run_error.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// The mount point of the cgroup2 hierarchy: field 5 of a mountinfo line whose
// filesystem type, after the " - " separator, is cgroup2.
std::optional<fs::path> Cgroup2Mount() {
  std::istringstream lines(ReadFileOrEmpty("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (!field.empty()) return fs::path(field);
  }
  return std::nullopt;
}

// This process's path in the cgroup2 hierarchy: the "0::<path>" line.
std::optional<std::string> OwnCgroup() {
  std::istringstream lines(ReadFileOrEmpty("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

std::string Errno(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// A name no other cgroup of this or another run has.
fs::path NewName(const fs::path& parent) {
  static std::atomic<unsigned> next{0};
  return parent / ("native_avik-" + OwnerTag() + std::to_string(next++));
}

// `root` and every cgroup below it, each after those inside it. No symbolic link is
// followed: cgroupfs has none, and a tool cannot make one there.
std::vector<fs::path> DeepestFirst(const fs::path& root) {
  std::vector<fs::path> order;
  std::vector<fs::path> pending = {root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) pending.push_back(it->path());
    }
    order.push_back(std::move(dir));
  }
  std::reverse(order.begin(), order.end());
  return order;
}

// rmdir of `root` and its descendants, deepest first; errno of the first that
// stays, or 0.
int RemoveTree(const fs::path& root) {
  int failed = 0;
  for (const fs::path& dir : DeepestFirst(root)) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && failed == 0) failed = errno;
  }
  return failed;
}

// The cgroups of runs that ended without removing theirs (a second Ctrl-C, a
// SIGKILL), with the empty cgroups their tools made inside. rmdir takes only an
// empty cgroup, so nothing that still runs is lost; those of a run in another pid
// namespace stay, since a live case's cgroup is empty between its tool runs too.
void RemoveAbandoned(const fs::path& parent) {
  const unsigned long long own_namespace = OwnPidNamespace();
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("native_avik-")) continue;
    if (OwnerGone(std::string_view(name).substr(std::strlen("native_avik-")), own_namespace)) {
      RemoveTree(it->path());
    }
  }
}

bool WriteFile(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid() && WriteAll(fd, bytes);
}

}  // namespace

std::optional<fs::path> UsableCgroupParent(std::string& why_not) {
  std::optional<fs::path> mount = Cgroup2Mount();
  std::optional<std::string> own = OwnCgroup();
  if (!mount || !own) {
    why_not = "no cgroup2 hierarchy is mounted";
    return std::nullopt;
  }
  const fs::path parent = *mount / fs::path(*own).relative_path();
  RemoveAbandoned(parent);
  std::optional<CaseCgroup> probe = CaseCgroup::Create(parent);
  if (!probe) {
    why_not = Errno("cannot create a cgroup in " + parent.string(), errno);
    return std::nullopt;
  }
  try {
    CloneRequest request;
    request.cgroup_fd = probe->fd();
    Cloned child = CloneIntoCgroup(request);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  } catch (const RunError& e) {
    why_not = std::string("cannot start a process into a cgroup: ") + e.what();
    return std::nullopt;
  }
  return parent;
}

std::optional<CaseCgroup> CaseCgroup::Create(const fs::path& parent) {
  fs::path path = NewName(parent);
  if (::mkdir(path.c_str(), 0755) != 0) return std::nullopt;
  Fd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    const int err = errno;
    ::rmdir(path.c_str());
    errno = err;
    return std::nullopt;
  }
  return CaseCgroup(std::move(path), std::move(dir));
}

CaseCgroup& CaseCgroup::operator=(CaseCgroup&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
    dir_ = std::move(other.dir_);
  }
  return *this;
}

CaseCgroup::~CaseCgroup() { Remove(); }

namespace {

// Every pid listed in `root` and below, zombies included.
std::vector<pid_t> ListedPids(const fs::path& root) {
  std::vector<pid_t> listed;
  for (const fs::path& dir : DeepestFirst(root)) {
    std::istringstream pids(ReadFileOrEmpty(dir / "cgroup.procs"));
    long pid = 0;
    while (pids >> pid) listed.push_back(static_cast<pid_t>(pid));
  }
  return listed;
}

}  // namespace

std::vector<pid_t> CaseCgroup::Members() const {
  std::vector<pid_t> members;
  if (path_.empty()) return members;
  for (pid_t pid : ListedPids(path_)) {
    std::optional<ProcEntry> entry = ReadProcEntry(pid);
    if (entry && LiveProcess(*entry)) members.push_back(entry->pid);
  }
  return members;
}

void CaseCgroup::Kill() const noexcept {
  if (!path_.empty()) WriteFile(path_ / "cgroup.kill", "1");
}

bool CaseCgroup::Freeze(bool frozen) const noexcept {
  return !path_.empty() && WriteFile(path_ / "cgroup.freeze", frozen ? "1" : "0");
}

std::optional<std::string> CaseCgroup::Remove() noexcept {
  if (path_.empty()) return std::nullopt;
  const std::vector<pid_t> left = ListedPids(path_);
  if (!left.empty()) {
    Kill();
    for (pid_t pid : left) AwaitGoneAndReap(pid);
  }
  dir_.Reset();
  // A process dying from the kill keeps its cgroup busy for a moment.
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    failed = RemoveTree(path_);
    if (failed != EBUSY) break;
    ::usleep(5000);
  }
  std::optional<std::string> why;
  if (failed != 0) {
    try {
      why = Errno("cannot remove " + path_.string(), failed);
    } catch (...) {
      // Out of memory: the cgroup stays unnamed, as one left by a SIGKILL would.
    }
  }
  path_.clear();
  return why;
}

}  // namespace testkit
