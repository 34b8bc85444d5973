#include "cmd/client/client_router.h"

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "cmd/client/window_control.h"

namespace vesk::client {

bool buildClientRouter(Router& router, const AssetTree& tree, std::string* error) {
  // The shared routes are built aside first so each can take its own place in the order.
  Router shared;
  if (!registerShared(shared, "client", tree, "web/client", error)) return false;
  auto copy = [&](const std::string& path) {
    const Router::Route* r = shared.match(path);
    router.handle(r->pattern, r->handler, r->blocking);
  };
  copy("/health");
  // Window operations wait on other threads (and the browser launch), so they run off the I/O thread.
  router.handle("/api/tray/status", trayStatusRoute, Blocking::Yes);
  registerKernel(router);
  router.handle("/api/tray/show", trayShowRoute, Blocking::Yes);
  router.handle("/api/tray/minimize", trayMinimizeRoute, Blocking::Yes);
  router.handle("/metrics", metricsRoute);
  copy("/icon.png");
  copy("/shared.css");
  copy("/");
  return true;
}

}  // namespace vesk::client
