// The operating-system queries behind the host figures, one implementation per OS
// (hostinfo_linux.cpp, hostinfo_windows.cpp). None of them fails toward the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::server {

// Logical processors the process may run on, asked of the OS afresh (at least 1).
int processorsAvailable();

// The one reckoning of memory in use, for the summary, the history and the metrics alike.
struct MemoryFigures {
  std::uint64_t totalPhys = 0;  // bytes
  std::uint64_t availPhys = 0;  // bytes
  // What is not available to programs, in bytes.
  std::uint64_t usedPhys() const { return availPhys < totalPhys ? totalPhys - availPhys : 0; }
  // Whole MiB as the summary and the history give them: each figure truncated first.
  std::uint64_t totalMb() const { return totalPhys >> 20; }
  std::uint64_t availMb() const { return availPhys >> 20; }
  std::uint64_t usedMb() const { return availMb() < totalMb() ? totalMb() - availMb() : 0; }
  // usedMb in whole percent of totalMb; 0 when total is 0.
  std::uint64_t usedPct() const { return totalMb() == 0 ? 0 : usedMb() * 100 / totalMb(); }
};
// Both zero when the query fails.
MemoryFigures memoryQuery();

// Bytes available to the current user on the volume holding path; nothing when the query fails.
std::optional<std::uint64_t> diskFreeBytes(const std::string& path);

// The same in whole 2^30-byte units; 0 on failure.
inline std::int64_t diskFree(const std::string& path) {
  return static_cast<std::int64_t>(diskFreeBytes(path).value_or(0) >> 30);
}

// Milliseconds since the system started; 0 when it cannot be read.
std::uint64_t uptimeMillis();

// "linux" / "windows".
const char* osName();

// The processor architecture the program is built for, in the usual short names.
constexpr const char* archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace vesk::server
