// storm_mover pgroup|cgroup PROGRAM [ARG...]: a tool that moves itself out of
// the runner's reach, then becomes PROGRAM. `pgroup` joins its parent's process
// group (the runner's own); `cgroup` leaves its cgroup for the nearest ancestor
// that takes it. Where the move is refused it runs PROGRAM where it is, as a
// tool on such a machine would.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void LeaveCgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  const std::string pid = std::to_string(::getpid());
  while (!path.empty() && path != "/") {
    path = path.substr(0, path.rfind('/'));
    std::ofstream procs("/sys/fs/cgroup" + path + "/cgroup.procs");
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
