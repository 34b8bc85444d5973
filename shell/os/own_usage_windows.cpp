#include "shell/os/own_usage.h"

#include <windows.h>
#include <psapi.h>

namespace vesk::os {

namespace {

// A FILETIME as a count of 100-nanosecond units.
std::uint64_t units(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// 100-nanosecond units from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr std::uint64_t kUnixEpochUnits = 116444736000000000ULL;

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures f;
  HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  // K32GetProcessMemoryInfo lives in kernel32 itself: no psapi.dll to load.
  if (::K32GetProcessMemoryInfo(self, &memory, sizeof memory)) f.residentBytes = memory.WorkingSetSize;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    f.cpuSeconds = static_cast<double>(units(kernel) + units(user)) / 1e7;
    const std::uint64_t since = units(created);
    if (since > kUnixEpochUnits) f.startTimeSeconds = static_cast<double>(since - kUnixEpochUnits) / 1e7;
  }
  // A running process always holds some handles: 0 (Wine's answer) means the count is not kept.
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0) f.openFds = handles;
  return f;
}

}  // namespace vesk::os
