// Linux host queries: /proc/meminfo, statvfs, CLOCK_BOOTTIME, sched_getaffinity.
#include <sched.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cmd/server/hostinfo.h"

namespace vesk::server {

int processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts what this process may use: pinned to 2 of 16 processors, it gets 2.
  // Should the call fail, the online count serves instead.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

MemoryFigures memoryQuery() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return {};
  unsigned long long totalKb = 0, availKb = 0;
  bool haveTotal = false, haveAvail = false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    // sscanf returns 1 once the number is converted; other lines already fail at the literal name.
    if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1) {
      totalKb = kb;
      haveTotal = true;
    } else if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      availKb = kb;
      haveAvail = true;
    }
  }
  std::fclose(f);
  // Like the one memory call on Windows: both figures or neither.
  if (!haveTotal || !haveAvail) return {};
  return {totalKb * 1024, availKb * 1024};
}

std::optional<std::uint64_t> diskFreeBytes(const std::string& path) {
  // c_str() would end at an embedded NUL, and another path would be queried.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users and counts in f_frsize units.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t uptimeMillis() {
  timespec ts{};
  // CLOCK_BOOTTIME, unlike CLOCK_MONOTONIC, includes time spent suspended.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

const char* osName() { return "linux"; }

}  // namespace vesk::server
