// The operating-system queries behind the host figures, one implementation per OS
// (hostinfo_linux.cpp, hostinfo_windows.cpp). None of them fails toward the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::server {

// Logical processors the process may run on, asked of the OS afresh (at least 1).
int processorsAvailable();
// processorsAvailable() as counted on the first call and kept for the life of the process
// (host.cpp); main asks first thing, so that the figure is the start-up count.
int cpuCount();

struct MemoryFigures {
  std::uint64_t totalPhys = 0;  // bytes
  std::uint64_t availPhys = 0;  // bytes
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
