#include "cmd/server/api.h"

#include <algorithm>
#include <optional>

#include "cmd/server/actions.h"
#include "cmd/server/gpu.h"
#include "cmd/server/gpu_metrics.h"
#include "cmd/server/host.h"
#include "cmd/server/hostinfo.h"
#include "cmd/server/presence.h"
#include "shell/metrics.h"
#include "shell/os.h"
#include "shell/timefmt.h"

#ifndef VESK_VERSION
#error "VESK_VERSION is given by the build (the CMake project version)"
#endif

namespace vesk::server {

Json statusReport(serverState& state) {
  std::string generatedAt = rfc3339Now();
  Json host = hostSummary();
  Json gpus = gpuSummary();
  Json sessions = Json::array();
  for (const auto& s : state.sessionList()) sessions.push(sessionJson(s));
  Json report = Json::map({{"generated_at", generatedAt}, {"ok", true}});
  report.set("gpus", std::move(gpus));
  report.set("host", std::move(host));
  report.set("sessions", std::move(sessions));
  return report;
}

namespace {

// The server's Prometheus figures: build, sessions, host, GPUs, answers by status, process.
void writeServerMetrics(MetricsWriter& w, serverState& state) {
  writeBuildInfo(w, VESK_VERSION);
  w.gauge("vesk_presence_sessions", "Presence sessions the server holds.", static_cast<double>(state.sessionCount()));
  memoryFigures memory = memoryQuery();
  if (memory.totalPhys > 0) {
    w.gauge("vesk_host_memory_total_bytes", "The host's physical memory, in bytes.",
            static_cast<double>(memory.totalPhys));
    w.gauge("vesk_host_memory_used_bytes", "The host's physical memory not available to programs, in bytes.",
            static_cast<double>(memory.totalPhys - std::min(memory.availPhys, memory.totalPhys)));
  }
  // Left out when the volume cannot be read: a 0 would read as a full disk.
  if (std::optional<std::uint64_t> free = diskFreeBytes(os::workingDir()))
    w.gauge("vesk_host_disk_free_bytes", "Free space for this user on the server's working volume, in bytes.",
            static_cast<double>(*free));
  if (std::uint64_t up = uptimeMillis())
    w.gauge("vesk_host_uptime_seconds", "Seconds since the host started.", static_cast<double>(up) / 1000.0);
  w.gauge("vesk_host_cpus", "Logical processors the server may run on.", cpuCount());
  writeGpuMetrics(w, gpuSummary());
  writeAnswerCounts(w);
  writeProcessMetrics(w);
}

}  // namespace

void registerAPI(Router& router, serverState& state) {
  serverState* s = &state;
  // OS queries and the nvidia-smi run may take a while: keep them off the I/O thread.
  router.handle("/api/server/summary", [](const Request&, Response& res) { writeJSON(res, hostSummary()); },
                Blocking::Yes);
  router.handle("/api/server/gpus", [](const Request&, Response& res) { writeGpus(res); },
                Blocking::Yes);
  router.handle("/api/server/logs", [s](const Request& req, Response& res) { handleLogs(*s, req, res); });
  router.handle("/api/server/action", [s](const Request& req, Response& res) { handleAction(*s, req, res); });
  router.handle("/api/presence/sessions", [s](const Request& req, Response& res) { handleSessions(*s, req, res); });
  router.handle("/api/presence/sessions/",
                [s](const Request& req, Response& res) { handleSessionPath(*s, req, res); });
  router.handle("/api/server/report", [s](const Request&, Response& res) { writeJSON(res, statusReport(*s)); },
                Blocking::Yes);
  // Reads the GPU figures as the GPU route does, so it may wait as long.
  router.handle("/metrics",
                [s](const Request& req, Response& res) {
                  metricsRoute(req, res, [s](MetricsWriter& w) { writeServerMetrics(w, *s); });
                },
                Blocking::Yes);
}

void registerAPI(Router& router) { registerAPI(router, theServerState()); }

}  // namespace vesk::server
