#include "cmd/client/client_router.h"

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "cmd/client/window_control.h"

namespace vesk::client {

Status buildClientRouter(Router& router, const AssetTree& tree, KernelState& kernel, std::function<bool()> trayReady) {
  registerHealth(router, "client");
  // Window operations wait on other threads (and the browser launch), so they run off the I/O thread.
  router.handle("/api/tray/status", trayStatusRoute, Blocking::Yes);
  registerKernel(router, kernel, std::move(trayReady));
  router.handle("/api/tray/show", trayShowRoute, Blocking::Yes).only({"POST"}, Refusal::Empty);
  router.handle("/api/tray/minimize", trayMinimizeRoute, Blocking::Yes).only({"POST"}, Refusal::Empty);
  auto metrics = [&kernel](const Request& req, Response& res) {
    metricsRoute(req, res, [&kernel](MetricsWriter& w) { writeClientMetrics(w, kernel); });
  };
  router.handle("/metrics", metrics).only({"GET", "HEAD"});
  registerSharedFiles(router, tree);
  return registerPages(router, tree, "web/client");
}

}  // namespace vesk::client
