// Linux only: child processes that the caller waits for itself, started with some of the caller's
// descriptors passed on at fixed numbers (the client's window process gets its end of a socket
// pair as descriptor 3). subprocess.h has what both systems share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "shell/result.h"

namespace vesk::os {

// One of the caller's descriptors, given to the child as descriptor `as` (3 or above). Its
// close-on-exec flag does not matter: the child's copy never has it.
struct PassedDescriptor {
  int ours;
  int as;
};

// Starts the program file `file` (a path, never searched for) with `argv` (its first entry the
// name the program sees), standard input from the null device, standard output and error the
// caller's, `passed` at their numbers and no other descriptor of the caller's. The child is the
// caller's to reap (reapChild). Fails with the reason when it did not start.
Result<pid_t> startChild(const std::string& file, const std::vector<std::string>& argv,
                         const std::vector<PassedDescriptor>& passed = {});

// How a child ended.
struct ChildEnd {
  int exitCode = 0;  // -1 when a signal ended it
  int signal = 0;    // the signal that ended it, 0 when it exited
  // "exit status N" or "killed by signal N", for the log.
  std::string text() const;
};

// Blocks until the child has ended and leaves it unreaped: until it is reaped its pid names no
// other process, so a kill by pid can still only reach it.
void waitChildEnded(pid_t pid);
// Blocks until the child has ended and reaps it. A pid that is not a child of ours reads as
// "exit status 0".
ChildEnd reapChild(pid_t pid);

}  // namespace vesk::os
