#include "cmd/client/client_router.h"

#include "shell/answers.h"
#include "shell/metrics.h"

namespace vesk::client {

namespace {

// "/api/client/status" answers every method; connect, disconnect and clean take POST only and
// wait on the server, so they run off the I/O thread.
void registerKernel(Router& router, KernelState& kernel, ServerLink& link, ClientWindow& window) {
  router.handle(
      "/api/client/status",
      [&kernel, &window](const Request&, Response& res) { writeJson(res, kernel.status(window.trayReady())); },
      Blocking::No);
  router
      .handle(
          "/api/client/connect",
          [&link](const Request& req, Response& res) { writeJson(res, link.connect(readConnectBody(req.body))); },
          Blocking::Yes)
      .only({"POST"});
  router
      .handle("/api/client/disconnect", [&link](const Request&, Response& res) { writeJson(res, link.disconnect()); },
              Blocking::Yes)
      .only({"POST"});
  router
      .handle("/api/client/clean", [&link](const Request&, Response& res) { writeJson(res, link.clean()); },
              Blocking::No)
      .only({"POST"});
}

}  // namespace

Status buildClientRouter(Router& router, const AssetTree& tree, KernelState& kernel, ServerLink& link,
                         ClientWindow& window) {
  registerHealth(router, "client");
  registerKernel(router, kernel, link, window);
  registerTrayRoutes(router, window);
  auto metrics = [&kernel](const Request& req, Response& res) {
    metricsRoute(req, res, [&kernel](MetricsWriter& w) { writeClientMetrics(w, kernel); });
  };
  router.handle("/metrics", metrics).only({"GET", "HEAD"});
  registerSharedFiles(router, tree);
  return registerPages(router, tree, "web/client");
}

}  // namespace vesk::client
