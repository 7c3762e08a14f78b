#include "cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "clone_spawn.h"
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
  return parent / ("native_avik-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
}

// The cgroups of runs that ended without removing theirs (a second Ctrl-C, a
// SIGKILL). rmdir takes only an empty cgroup, so nothing that still runs is lost.
void RemoveAbandoned(const fs::path& parent) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("native_avik-")) continue;
    const char* digits = name.c_str() + std::strlen("native_avik-");
    char* rest = nullptr;
    const long pid = std::strtol(digits, &rest, 10);
    if (rest == digits || *rest != '-' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::rmdir(it->path().c_str());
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

std::vector<pid_t> CaseCgroup::Members() const {
  std::vector<pid_t> members;
  std::istringstream pids(ReadFileOrEmpty(path_ / "cgroup.procs"));
  long pid = 0;
  while (pids >> pid) {
    std::optional<ProcEntry> entry = ReadProcEntry(static_cast<pid_t>(pid));
    if (entry && LiveProcess(*entry)) members.push_back(entry->pid);
  }
  return members;
}

void CaseCgroup::Kill() const noexcept {
  if (!path_.empty()) WriteFile(path_ / "cgroup.kill", "1");
}

void CaseCgroup::Remove() noexcept {
  if (path_.empty()) return;
  std::vector<pid_t> left;
  {
    std::istringstream pids(ReadFileOrEmpty(path_ / "cgroup.procs"));
    long pid = 0;
    while (pids >> pid) left.push_back(static_cast<pid_t>(pid));
  }
  if (!left.empty()) {
    Kill();
    for (pid_t pid : left) AwaitGoneAndReap(pid);
  }
  dir_.Reset();
  // A process dying from the kill keeps the cgroup busy for a moment.
  for (int i = 0; i < 200 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(5000);
  path_.clear();
}

}  // namespace testkit
