/*
 * Puts the OS queries into two forms: summary() collects the figures and leaves the formatting to
 * hostSummaryOf, while sample() takes memory and disk alone. A failed memory or disk query shows
 * as 0 in the summary but as an empty optional in a sample, so the history can tell a gap from a
 * true zero.
 */
#include "cmd/server/host.h"

#include "shell/os/paths.h"
#include "shell/os/program.h"
#include "shell/timefmt.h"

namespace vesk::server {

Json hostSummaryOf(const HostFigures& f, const std::string& time) {
  return Json::map({
      {"arch", archName()},
      {"cpus", f.cpus},
      {"disk_free_gb", static_cast<long long>(f.diskFreeGb)},
      {"disk_path", f.diskPath},
      {"hostname", f.hostname},
      {"memory_avail_mb", static_cast<unsigned long long>(f.memory.availMb())},
      {"memory_total_mb", static_cast<unsigned long long>(f.memory.totalMb())},
      {"memory_used_pct", static_cast<unsigned long long>(f.memory.usedPct())},
      {"ok", true},
      {"os", osName()},
      {"time", time},
      {"uptime_sec", static_cast<unsigned long long>(f.uptimeMs / 1000)},
  });
}

std::string Host::diskPath() const { return os::workingDir(); }

Json Host::summary() const {
  HostFigures f;
  f.hostname = os::hostName();
  f.diskPath = diskPath();
  f.memory = memoryQuery();
  f.diskFreeGb = diskFree(f.diskPath);
  f.uptimeMs = uptimeMillis();
  f.cpus = cpus_;
  return hostSummaryOf(f, rfc3339Now());
}

HostSample Host::sample() const {
  HostSample s;
  const MemoryFigures mem = memoryQuery();
  // Both zero when the query failed.
  if (mem.totalPhys > 0) {
    s.memTotalMb = static_cast<std::int64_t>(mem.totalMb());
    s.memUsedMb = static_cast<std::int64_t>(mem.usedMb());
  }
  // The shift gives whole MiB, rounded down: 3145727 bytes count as 2.
  if (std::optional<std::uint64_t> free = diskFreeBytes(diskPath())) s.diskFreeMb = static_cast<std::int64_t>(*free >> 20);
  return s;
}

}  // namespace vesk::server
