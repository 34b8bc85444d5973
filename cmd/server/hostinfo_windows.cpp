// Windows host queries. The three kernel32 procedures of the memory, disk and uptime figures are
// bound by name on first use (shell/os/library.h); the rest are the ordinary Win32 queries.
#include <windows.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/server/hostinfo.h"
#include "shell/os/library.h"
#include "shell/utf16.h"

namespace vesk::server {

// The program's declaration of MEMORYSTATUSEX.
struct memoryStatusEx {
  std::uint32_t Length;
  std::uint32_t MemoryLoad;
  std::uint64_t TotalPhys;
  std::uint64_t AvailPhys;
  std::uint64_t TotalPageFile;
  std::uint64_t AvailPageFile;
  std::uint64_t TotalVirtual;
  std::uint64_t AvailVirtual;
  std::uint64_t AvailExtendedVirtual;
};
static_assert(sizeof(memoryStatusEx) == 64, "memoryStatusEx must match MEMORYSTATUSEX");

namespace {

// The three procedures of the memory, disk and uptime figures, bound by name on the first call of
// any of them; a missing one stays null and its figure reads as unavailable.
struct kernelProcs {
  BOOL(WINAPI* globalMemoryStatusEx)(memoryStatusEx*) = nullptr;
  BOOL(WINAPI* getDiskFreeSpaceExW)(LPCWSTR, ULARGE_INTEGER*, ULARGE_INTEGER*, ULARGE_INTEGER*) = nullptr;
  ULONGLONG(WINAPI* getTickCount64)() = nullptr;
};

const kernelProcs& kernel() {
  static const kernelProcs procs = [] {
    kernelProcs p;
    // A procedure that is missing stays null, and its figure reads 0.
    if (auto k = os::openLibrary({"kernel32.dll"})) {
      (void)os::bindSymbol(*k, "GlobalMemoryStatusEx", p.globalMemoryStatusEx);
      (void)os::bindSymbol(*k, "GetDiskFreeSpaceExW", p.getDiskFreeSpaceExW);
      (void)os::bindSymbol(*k, "GetTickCount64", p.getTickCount64);
    }
    return p;
  }();
  return procs;
}

}  // namespace

int processorsAvailable() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask != 0)
    return std::popcount(static_cast<std::uint64_t>(processMask));
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

memoryFigures memoryQuery() {
  auto call = kernel().globalMemoryStatusEx;
  if (!call) return {};
  memoryStatusEx ms{};
  ms.Length = sizeof ms;
  // The result is not looked at: a failed call leaves the zeroed figures.
  call(&ms);
  return {ms.TotalPhys, ms.AvailPhys};
}

std::optional<std::uint64_t> diskFreeBytes(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::wstring wide = toUTF16(path);
  auto call = kernel().getDiskFreeSpaceExW;
  if (!call) return std::nullopt;
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!call(wide.c_str(), &freeToCaller, &total, &totalFree)) return std::nullopt;
  return static_cast<std::uint64_t>(freeToCaller.QuadPart);
}

std::uint64_t uptimeMillis() {
  auto call = kernel().getTickCount64;
  return call ? static_cast<std::uint64_t>(call()) : 0;
}

const char* osName() { return "windows"; }

}  // namespace vesk::server
