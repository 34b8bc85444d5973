// Windows host queries: processors, memory, free disk space and uptime from kernel32.
#include <windows.h>

#include <bit>
#include <cstdint>
#include <string>

#include "cmd/server/hostinfo.h"
#include "shell/utf16.h"

namespace vesk::server {

int processorsAvailable() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask != 0)
    return std::popcount(static_cast<std::uint64_t>(processMask));
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

MemoryFigures memoryQuery() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  // The result is not looked at: a failed call leaves the zeroed figures.
  ::GlobalMemoryStatusEx(&ms);
  return {ms.ullTotalPhys, ms.ullAvailPhys};
}

std::optional<std::uint64_t> diskFreeBytes(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::wstring wide = toUTF16(path);
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, &total, &totalFree)) return std::nullopt;
  return static_cast<std::uint64_t>(freeToCaller.QuadPart);
}

std::uint64_t uptimeMillis() { return static_cast<std::uint64_t>(::GetTickCount64()); }

const char* osName() { return "windows"; }

}  // namespace vesk::server
