/*
 * Builds the host summary in two steps: hostSummary queries the system, and hostSummaryOf only
 * shapes given figures and a time stamp into JSON, apart from the fixed OS and architecture names.
 */
#include "cmd/server/host.h"

#include "cmd/server/hostinfo.h"
#include "shell/os/paths.h"
#include "shell/os/program.h"
#include "shell/timefmt.h"

namespace vesk::server {

int cpuCount() {
  // A static local is initialized once, and concurrent first callers wait for that one count.
  static const int n = processorsAvailable();
  return n;
}

std::uint64_t memoryUsedPct(std::uint64_t totalMb, std::uint64_t availMb) {
  if (totalMb == 0) return 0;
  // Multiplying first keeps the integer division useful: 16000 MiB with 4000 available gives 12000
  // * 100 / 16000 = 75, where dividing first would give 0.
  return (totalMb - availMb) * 100 / totalMb;
}

Json hostSummaryOf(const HostFigures& f, const std::string& time) {
  std::uint64_t totalMb = f.totalPhys >> 20;
  std::uint64_t availMb = f.availPhys >> 20;
  return Json::map({
      {"arch", archName()},
      {"cpus", f.cpus},
      {"disk_free_gb", static_cast<long long>(f.diskFreeGb)},
      {"disk_path", f.diskPath},
      {"hostname", f.hostname},
      {"memory_avail_mb", static_cast<unsigned long long>(availMb)},
      {"memory_total_mb", static_cast<unsigned long long>(totalMb)},
      {"memory_used_pct", static_cast<unsigned long long>(memoryUsedPct(totalMb, availMb))},
      {"ok", true},
      {"os", osName()},
      {"time", time},
      {"uptime_sec", static_cast<unsigned long long>(f.uptimeMs / 1000)},
  });
}

Json hostSummary() {
  HostFigures f;
  f.hostname = os::hostName();
  f.diskPath = os::workingDir();
  MemoryFigures mem = memoryQuery();
  f.totalPhys = mem.totalPhys;
  f.availPhys = mem.availPhys;
  f.diskFreeGb = diskFree(f.diskPath);
  f.uptimeMs = uptimeMillis();
  f.cpus = cpuCount();
  return hostSummaryOf(f, rfc3339Now());
}

}  // namespace vesk::server
