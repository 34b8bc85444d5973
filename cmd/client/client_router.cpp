#include "cmd/client/client_router.h"

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"

namespace vesk::client {

Status buildClientRouter(Router& router, const AssetTree& tree, ClientWindow& window) {
  registerHealth(router, "client");
  registerKernel(router);
  registerTrayRoutes(router, window);
  router.handle("/metrics", metricsRoute).only({"GET", "HEAD"});
  registerSharedFiles(router, tree);
  return registerPages(router, tree, "web/client");
}

}  // namespace vesk::client
