// Moves itself into its parent's process group, as a tool may to get out of the
// group its runner started it in, and runs its arguments there.

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (::setpgid(0, ::getpgid(::getppid())) != 0) return 3;
  ::execvp(argv[1], argv + 1);
  return 127;
}
