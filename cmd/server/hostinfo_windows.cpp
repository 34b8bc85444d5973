// Windows host queries. The three kernel32 procedures of the memory, disk and uptime figures are
// bound by name on first use; the rest are the ordinary Win32 queries.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/server/hostinfo.h"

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

// kernel32.dll, loaded on the first call of any bound procedure.
HMODULE kernel32() {
  static const HMODULE module = ::LoadLibraryW(L"kernel32.dll");
  return module;
}

// One procedure bound by name, looked up once on its own first call.
struct lazyProc {
  const char* name;
  std::once_flag once;
  FARPROC address = nullptr;

  explicit lazyProc(const char* n) : name(n) {}

  FARPROC get() {
    std::call_once(once, [this] {
      if (HMODULE m = kernel32()) address = ::GetProcAddress(m, name);
    });
    return address;
  }

  template <class Fn>
  Fn as() {
    FARPROC p = get();
    // Through a generic function pointer type, so the compiler accepts the change of signature.
    return p ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p)) : nullptr;
  }
};

lazyProc procGlobalMemoryStatusEx("GlobalMemoryStatusEx");
lazyProc procGetDiskFreeSpaceExW("GetDiskFreeSpaceExW");
lazyProc procGetTickCount64("GetTickCount64");

using globalMemoryStatusExFn = BOOL(WINAPI*)(memoryStatusEx*);
using getDiskFreeSpaceExWFn = BOOL(WINAPI*)(LPCWSTR, ULARGE_INTEGER*, ULARGE_INTEGER*, ULARGE_INTEGER*);
using getTickCount64Fn = ULONGLONG(WINAPI*)();

std::string toUTF8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// A zero-terminated UTF-16 copy; false when the text holds a zero character.
bool toUTF16(const std::string& text, std::wstring& out) {
  if (text.find('\0') != std::string::npos) return false;
  out.clear();
  if (text.empty()) return true;
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return true;
}

int countCpus() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask != 0)
    return std::popcount(static_cast<std::uint64_t>(processMask));
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

}  // namespace

void hostInit() { cpuCount(); }

int cpuCount() {
  static const int n = countCpus();
  return n;
}

std::string physicalHostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buf(size + 1);
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return {};
  return toUTF8(buf.data(), static_cast<int>(n));
}

std::string workingFolder() {
  // The folder may change between the size query and the read; try again when it grew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD need = ::GetCurrentDirectoryW(0, nullptr);
    if (need == 0) return {};
    std::vector<wchar_t> buf(need);
    DWORD n = ::GetCurrentDirectoryW(need, buf.data());
    if (n == 0) return {};
    if (n < need) return toUTF8(buf.data(), static_cast<int>(n));
  }
  return {};
}

memoryFigures memoryQuery() {
  auto call = procGlobalMemoryStatusEx.as<globalMemoryStatusExFn>();
  if (!call) return {};
  memoryStatusEx ms{};
  ms.Length = sizeof ms;
  // The result is not looked at: a failed call leaves the zeroed figures.
  call(&ms);
  return {ms.TotalPhys, ms.AvailPhys};
}

std::optional<std::uint64_t> diskFreeBytes(const std::string& path) {
  std::wstring wide;
  if (path.empty() || !toUTF16(path, wide)) return std::nullopt;
  auto call = procGetDiskFreeSpaceExW.as<getDiskFreeSpaceExWFn>();
  if (!call) return std::nullopt;
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!call(wide.c_str(), &freeToCaller, &total, &totalFree)) return std::nullopt;
  return static_cast<std::uint64_t>(freeToCaller.QuadPart);
}

std::uint64_t uptimeMillis() {
  auto call = procGetTickCount64.as<getTickCount64Fn>();
  return call ? static_cast<std::uint64_t>(call()) : 0;
}

const char* osName() { return "windows"; }

}  // namespace vesk::server
