#include "cmd/server/api.h"

#include <algorithm>
#include <optional>

#include "cmd/server/actions.h"
#include "cmd/server/gpu.h"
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

// A number member of a GPU record, whichever JSON number kind its source wrote it as.
std::optional<double> numberMember(const Json& record, std::string_view key) {
  const Json* v = record.find(key);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Json::Kind::Int:
      return static_cast<double>(v->integer());
    case Json::Kind::UInt:
      return static_cast<double>(v->uinteger());
    case Json::Kind::Double:
      return v->number();
    default:
      return std::nullopt;
  }
}

void writeGpuMetrics(MetricsWriter& w, const Json& gpus) {
  const Json* available = gpus.find("available");
  w.gauge("vesk_gpu_available", "1 when the GPU figures could be read, else 0.",
          available && available->isBool() && available->boolean() ? 1 : 0);
  const Json* list = gpus.find("gpus");
  if (!list || !list->isArray()) return;
  constexpr double kMiB = 1024.0 * 1024.0;
  struct Figure {
    const char* metric;
    const char* key;
    double times, per;  // value * times / per: a percentage divided, not multiplied by 0.01, reads exactly
  };
  static constexpr Figure kFigures[] = {
      {"vesk_gpu_utilization_ratio", "util", 1, 100},
      {"vesk_gpu_memory_total_bytes", "memory_mb", kMiB, 1},
      {"vesk_gpu_memory_used_bytes", "used_mb", kMiB, 1},
      {"vesk_gpu_temperature_celsius", "temp", 1, 1},
  };
  w.family(kFigures[0].metric, MetricType::Gauge, "How busy the GPU was over the last sample period, 0 to 1.");
  w.family(kFigures[1].metric, MetricType::Gauge, "The GPU's memory, in bytes.");
  w.family(kFigures[2].metric, MetricType::Gauge, "The GPU's memory in use, in bytes.");
  w.family(kFigures[3].metric, MetricType::Gauge, "The GPU's core temperature, in degrees Celsius.");
  std::size_t position = 0;
  for (const Json& gpu : list->items()) {
    if (!gpu.isObject()) continue;
    auto index = numberMember(gpu, "index");
    std::string indexText = index ? formatMetricValue(*index) : std::to_string(position);
    ++position;
    std::string name = gpu.stringMember("name");
    for (const Figure& f : kFigures)
      if (auto v = numberMember(gpu, f.key)) w.sample(f.metric, *v * f.times / f.per, {{"index", indexText}, {"name", name}});
  }
}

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
  router.handle("/api/server/gpus", [](const Request&, Response& res) { writeJSON(res, gpuSummary()); },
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
