#include "cmd/server/server_metrics.h"

#include <optional>

#include "cmd/server/gpu_metrics.h"
#include "cmd/server/hostinfo.h"
#include "shell/version.h"

namespace vesk::server {

void writeServerMetrics(MetricsWriter& w, ServerParts& parts) {
  writeBuildInfo(w, kVersion);
  w.gauge("vesk_presence_sessions", "Presence sessions the server holds.", static_cast<double>(parts.presence.count()));
  const MemoryFigures memory = memoryQuery();
  if (memory.totalPhys > 0) {
    w.gauge("vesk_host_memory_total_bytes", "The host's physical memory, in bytes.",
            static_cast<double>(memory.totalPhys));
    w.gauge("vesk_host_memory_used_bytes", "The host's physical memory not available to programs, in bytes.",
            static_cast<double>(memory.usedPhys()));
  }
  // Left out when the volume cannot be read: a 0 would read as a full disk.
  if (std::optional<std::uint64_t> free = diskFreeBytes(parts.host.diskPath()))
    w.gauge("vesk_host_disk_free_bytes", "Free space for this user on the server's working volume, in bytes.",
            static_cast<double>(*free));
  if (std::uint64_t up = uptimeMillis())
    w.gauge("vesk_host_uptime_seconds", "Seconds since the host started.", static_cast<double>(up) / 1000.0);
  w.gauge("vesk_host_cpus", "Logical processors the server may run on.", parts.host.cpus());
  writeGpuMetrics(w, parts.gpus.read()->reading);
  writeAnswerCounts(w);
  writeProcessMetrics(w);
}

}  // namespace vesk::server
