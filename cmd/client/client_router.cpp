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

// The tray routes: the status for every method; show and minimize, which serve POST only and are
// refused with an empty 405. Window operations wait on other threads (and the browser launch),
// so they run off the I/O thread.
void registerTrayRoutes(Router& router, ClientWindow& window) {
  router.handle(
      "/api/tray/status", [&window](const Request&, Response& res) { writeJson(res, window.trayStatus()); },
      Blocking::Yes);
  router
      .handle(
          "/api/tray/show",
          [&window](const Request&, Response& res) {
            window.show();
            writeJson(res, Json::map({{"ok", true}}));
          },
          Blocking::Yes)
      .only({"POST"}, Refusal::Empty);
  router
      .handle(
          "/api/tray/minimize",
          [&window](const Request&, Response& res) {
            if (!window.trayReady())
              return writeJson(res, Json::map({{"ok", false}, {"reason", "tray_not_ready"}}));
            writeJson(res, Json::map({{"ok", window.hide()}}));
          },
          Blocking::Yes)
      .only({"POST"}, Refusal::Empty);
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
