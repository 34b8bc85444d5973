#include "cmd/server/api.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "cmd/server/actions.h"
#include "cmd/server/gpu.h"
#include "cmd/server/gpu_metrics.h"
#include "cmd/server/history.h"
#include "cmd/server/host.h"
#include "cmd/server/hostinfo.h"
#include "cmd/server/presence.h"
#include "shell/metrics.h"
#include "shell/os/paths.h"
#include "shell/protocol.h"
#include "shell/static_files.h"
#include "shell/timefmt.h"
#include "shell/version.h"


namespace vesk::server {

std::shared_ptr<const std::string> reportAnswer(ServerState& state) {
  const SharedAnswer::Key want{state.tableVersion(), static_cast<std::int64_t>(std::time(nullptr))};
  // Requests during a build take its report: the host and GPU figures are read once for them all.
  return state.report.get(
      want,
      [&state](std::string& out) {
        const std::time_t started = std::time(nullptr);
        const std::string generatedAt = rfc3339(localTime(started));
        const Json host = hostSummary();
        const GpuAnswerPtr gpus = gpuSummaryEncoded();
        // The keys of writeJson's map, in its ascending order; the sessions joined from their pieces.
        std::string head = "{\"generated_at\":";
        appendJsonString(head, generatedAt);
        head += ",\"gpus\":";
        head += gpus->json();
        head += ",\"host\":";
        appendJson(head, host);
        head += ",\"ok\":true,\"sessions\":";
        std::uint64_t seen;
        ServerState::writeWithSessions(out, head, state.sessionPieces(seen));
        return SharedAnswer::Key{seen, static_cast<std::int64_t>(started)};
      },
      /*joinBuild=*/true);
}

namespace {

// The server's Prometheus figures: build, sessions, host, GPUs, answers by status, process.
void writeServerMetrics(MetricsWriter& w, ServerState& state) {
  writeBuildInfo(w, kVersion);
  w.gauge("vesk_presence_sessions", "Presence sessions the server holds.", static_cast<double>(state.sessionCount()));
  MemoryFigures memory = memoryQuery();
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

void registerAPI(Router& router, ServerState& state) {
  ServerState* s = &state;
  // OS queries and the nvidia-smi run may take a while: keep them off the I/O thread.
  router.handle("/api/server/summary", [](const Request&, Response& res) { writeJson(res, hostSummary()); },
                Blocking::Yes);
  router.handle("/api/server/gpus", [](const Request&, Response& res) { writeGpus(res); },
                Blocking::Yes);
  // Answers that may be megabytes to encode (the list at 250,000 sessions takes tens of
  // milliseconds after a change) are built off the I/O thread; a kept answer that is still
  // current goes out from the I/O thread at once, as the console's polls mostly find it.
  router.handle("/api/server/logs", [s](const Request& req, Response& res) { handleLogs(*s, req, res); },
                [s](const Request&) { return !s->logsAnswerReady(); });
  router.handle("/api/server/action", [s](const Request& req, Response& res) { handleAction(*s, req, res); })
      .only({"POST"});
  router.handle(std::string(protocol::kSessions), [s](const Request& req, Response& res) { handleSessions(*s, req, res); },
                [s](const Request& req) { return sessionListBlocks(*s, req); })
      .only({"GET", "POST"});
  router.handle(std::string(protocol::kSessionPrefix),
                [s](const Request& req, Response& res) { handleSessionPath(*s, req, res); });
  // Kept from one sample or slot to the next, so the page's polls mostly find it ready.
  router.handle("/api/server/history",
                [](const Request& req, Response& res) { handleHistory(theServerHistory(), req, res); },
                [](const Request&) { return !theServerHistory().answerReady(); })
      .only({"GET"});
  router.handle("/api/server/report", [s](const Request&, Response& res) { writeSharedJson(res, reportAnswer(*s)); },
                Blocking::Yes);
  // Reads the GPU figures as the GPU route does, so it may wait as long.
  router.handle("/metrics",
                [s](const Request& req, Response& res) {
                  metricsRoute(req, res, [s](MetricsWriter& w) { writeServerMetrics(w, *s); });
                },
                Blocking::Yes)
      .only({"GET", "HEAD"});
}

void registerAPI(Router& router) { registerAPI(router, theServerState()); }

Status routes(Router& router, ServerState& state, const AssetTree& tree) {
  registerAPI(router, state);
  return registerShared(router, "server", tree, "web/server");
}

}  // namespace vesk::server
