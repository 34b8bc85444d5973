#include "shell/os/program.h"

#include <malloc.h>
#include <unistd.h>

namespace vesk::os {

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void limitHeap() {
  // Two arenas: the I/O thread and the rest rarely allocate at once, and contention is cheap
  // next to the resident memory each extra arena keeps.
  mallopt(M_ARENA_MAX, 2);
}

void exitNow(int code) { ::_exit(code); }

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool isWindows() { return false; }

}  // namespace vesk::os
