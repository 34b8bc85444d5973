#include "cmd/client/client_router.h"

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"

namespace vesk::client {

Status buildClientRouter(Router& router, const AssetTree& tree, KernelState& kernel, ClientWindow& window) {
  registerHealth(router, "client");
  registerKernel(router, kernel, [&window] { return window.trayReady(); });
  registerTrayRoutes(router, window);
  auto metrics = [&kernel](const Request& req, Response& res) {
    metricsRoute(req, res, [&kernel](MetricsWriter& w) { writeClientMetrics(w, kernel); });
  };
  router.handle("/metrics", metrics).only({"GET", "HEAD"});
  registerSharedFiles(router, tree);
  return registerPages(router, tree, "web/client");
}

}  // namespace vesk::client
