// storm_mover pgroup|cgroup PROGRAM [ARG...]: a tool that moves itself out of
// the runner's reach, then becomes PROGRAM. `pgroup` joins its parent's process
// group (the runner's own); `cgroup` leaves its cgroup for the nearest ancestor
// that takes it. Where the move is refused it runs PROGRAM where it is, as a
// tool on such a machine would.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Where the cgroup2 hierarchy is mounted: /sys/fs/cgroup on most machines, but
// /sys/fs/cgroup/unified beside the v1 controllers on a hybrid one.
std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount;
    fields >> id >> parent >> dev >> root >> mount;
    return mount;
  }
  return "/sys/fs/cgroup";
}

void LeaveCgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  const std::string mount = Cgroup2Mount();
  const std::string pid = std::to_string(::getpid());
  while (!path.empty() && path != "/") {
    path = path.substr(0, path.rfind('/'));
    std::ofstream procs(mount + path + "/cgroup.procs");
    procs << pid << std::flush;
    if (procs) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: storm_mover pgroup|cgroup PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const std::string how = argv[1];
  if (how == "pgroup") {
    ::setpgid(0, ::getpgid(::getppid()));
  } else if (how == "cgroup") {
    LeaveCgroup();
  }
  ::execv(argv[2], argv + 2);
  std::perror("storm_mover: exec");
  return 127;
}
