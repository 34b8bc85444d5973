#include "cmd/server/routes.h"

#include "cmd/server/actions.h"
#include "cmd/server/presence_routes.h"
#include "cmd/server/server_metrics.h"
#include "shell/answers.h"
#include "shell/metrics.h"
#include "shell/protocol.h"
#include "shell/static_files.h"

namespace vesk::server {

void registerAPI(Router& router, ServerParts& parts) {
  ServerParts* p = &parts;
  // OS queries and the nvidia-smi run may take a while: keep them off the I/O thread.
  router.handle("/api/server/summary", [p](const Request&, Response& res) { writeJson(res, p->host.summary()); },
                Blocking::Yes);
  router.handle("/api/server/gpus",
                [p](const Request&, Response& res) {
                  // Sent from the reading's shared bytes.
                  GpuAnswerPtr answer = p->gpus.read();
                  std::string_view bytes = answer->body;
                  writeSharedJson(res, bytes, std::move(answer));
                },
                Blocking::Yes);
  // Answers that may be megabytes to encode (the list at 250,000 sessions takes tens of
  // milliseconds after a change) are built off the I/O thread; a kept answer that is still
  // current goes out from the I/O thread at once, as the console's polls mostly find it.
  router.handle("/api/server/logs", [p](const Request&, Response& res) { writeSharedJson(res, p->log.answer()); },
                [p](const Request&) { return !p->log.answerReady(); });
  router.handle("/api/server/action", [p](const Request& req, Response& res) { handleAction(p->log, req, res); })
      .only({"POST"});
  router.handle(std::string(protocol::kSessions),
                [p](const Request& req, Response& res) { handleSessions(p->presence, req, res); },
                [p](const Request& req) { return decideSessions(p->presence, req); })
      .only({"GET", "POST"});
  router.handle(std::string(protocol::kSessionPrefix),
                [p](const Request& req, Response& res) { handleSessionPath(p->presence, req, res); });
  // Kept from one sample or slot to the next, so the page's polls mostly find it ready.
  router.handle("/api/server/history", [p](const Request&, Response& res) { writeSharedJson(res, p->history.answer()); },
                [p](const Request&) { return !p->history.answerReady(); })
      .only({"GET"});
  router.handle("/api/server/report", [p](const Request&, Response& res) { writeSharedJson(res, p->report.answer()); },
                Blocking::Yes);
  // Reads the GPU figures as the GPU route does, so it may wait as long.
  router.handle("/metrics",
                [p](const Request& req, Response& res) {
                  metricsRoute(req, res, [p](MetricsWriter& w) { writeServerMetrics(w, *p); });
                },
                Blocking::Yes)
      .only({"GET", "HEAD"});
}

Status routes(Router& router, ServerParts& parts, const AssetTree& tree) {
  registerAPI(router, parts);
  return registerShared(router, "server", tree, "web/server");
}

}  // namespace vesk::server
