// The running process's own figures (memory, CPU time, start time, open handles), one
// implementation per OS (own_usage_linux.cpp, own_usage_windows.cpp). Each is read afresh per call.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::os {

struct ProcessFigures {
  std::optional<std::uint64_t> residentBytes;  // resident set (Linux), working set (Windows)
  std::optional<double> cpuSeconds;             // user and system time together
  std::optional<double> startTimeSeconds;       // since the Unix epoch
  std::optional<std::uint64_t> openFds;         // descriptors (Linux), handles (Windows)
};

// A figure the OS does not give is left empty.
ProcessFigures processFigures();

}  // namespace vesk::os
