#include "cmd/server/api.h"

#include "cmd/server/actions.h"
#include "cmd/server/gpu.h"
#include "cmd/server/host.h"
#include "cmd/server/presence.h"
#include "shell/timefmt.h"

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
}

void registerAPI(Router& router) { registerAPI(router, theServerState()); }

}  // namespace vesk::server
