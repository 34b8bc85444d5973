// Running other programs: starting one and letting it go, or running one to its end with its
// output captured (subprocess_linux.cpp, subprocess_windows.cpp). The failure texts and the
// Windows command-line quoting are plain text, the same on every system (subprocess.cpp). Linux
// alone also starts children that the caller reaps, with descriptors passed on (subprocess_linux.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "shell/result.h"

namespace vesk::os {

// Starts a program with the null device as its standard handles and never waits for it.
// searchPath: look the program up on PATH (PATH/PATHEXT on Windows). Fails when it did not start.
Status startDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath);

// Where runCapture finds a program: a name holding a path separator as it is; otherwise the first
// executable file of that name in an absolute entry of pathList (PATH's form on this OS). Empty
// and relative entries are skipped: they would name the current folder. "" when there is none.
std::string lookPath(const std::string& program, const std::string& pathList);

// Output past this is not kept: the run is killed and counts as failed.
inline constexpr std::size_t kMaxCapturedOutput = 1024 * 1024;

// A run that ended by itself: how it exited and what it wrote to standard output.
struct ProgramRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
};

// Runs a program found on the search path with empty standard input, collects standard
// output, discards standard error and waits at most `bound`; a run past it, or one whose output
// grows past kMaxCapturedOutput, is killed with everything it started. Fails when the program
// is not found or cannot be started, and for a run that was killed or whose output could not
// be read: nothing it wrote counts then.
Result<ProgramRun> runCapture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds bound);

// Why runCapture failed, and its text for each, the same on every system.
enum class RunFault { notFound, notStarted, timedOut, readFailed, tooLarge };
Failure<std::string> runFailure(RunFault fault, const std::string& program, std::chrono::milliseconds bound);

// One argument by the standard Windows rules: quoted when it holds spaces, tabs or quotes (or
// is empty), with backslashes before a quote doubled.
std::string quoteArg(const std::string& arg);
// The whole command line of CreateProcess: the program, then each argument, space-separated.
std::string quoteArgs(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesk::os
