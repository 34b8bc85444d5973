// The running program's own dealings with the OS: its command line, its heap, ending it at once,
// the machine it runs on and which OS that is (program_linux.cpp, program_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace vesk::os {

// Program arguments as UTF-8 (on Windows read from the UTF-16 command line), argv[0] first.
std::vector<std::string> commandLine(int argc, char** argv);

// Keeps the heap of a small resident program small: call first thing in main. On Linux every
// thread would otherwise get a malloc arena of its own, each holding freed memory resident.
void limitHeap();

// Ends the process at once, running no clean-up.
[[noreturn]] void exitNow(int code);

// The computer's host name (on Windows its physical DNS host name); "" when it cannot be read.
std::string hostName();

// True in the Windows build.
bool isWindows();

}  // namespace vesk::os
