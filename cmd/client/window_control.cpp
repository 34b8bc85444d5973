#include "cmd/client/window_control.h"

#include "cmd/client/desktop/desktop.h"
#include "shell/browser.h"

namespace vesk::client {

std::uintptr_t findClientWindow() {
  std::uintptr_t h = nativeHwnd.load();
  if (h != 0) {
    if (windowos::isWindow(h)) return h;
    nativeHwnd.compare_exchange_strong(h, 0);
  }
  return windowos::findByTitle();
}

bool windowVisible() {
  std::uintptr_t h = findClientWindow();
  if (h == 0 || !windowos::isWindow(h)) return false;
  return windowos::isVisible(h);
}

bool hideClientWindow() {
  if (!trayReady.load()) return false;
  std::uintptr_t h = findClientWindow();
  if (h == 0 || !windowos::isWindow(h)) return false;
  windowos::hide(h);
  return true;
}

void showClientWindow() {
  std::uintptr_t h = findClientWindow();
  if (h == 0) {
    std::string url = uiURL.get();
    if (!url.empty()) openBrowser(url);
    return;
  }
  windowos::showAndRaise(h);
}

void trayStatusRoute(const Request&, Response& res) {
  bool window = nativeHwnd.load() != 0;  // read before the lookup, which may clear it
  bool visible = windowVisible();
  writeJSON(res, Json::map({{"ok", true},
                            {"ready", trayReady.load()},
                            {"error", trayError.get()},
                            {"window", window},
                            {"visible", visible}}));
}

void trayShowRoute(const Request&, Response& res) {
  showClientWindow();
  writeJSON(res, Json::map({{"ok", true}}));
}

void trayMinimizeRoute(const Request&, Response& res) {
  if (!trayReady.load()) return writeJSON(res, Json::map({{"ok", false}, {"reason", "tray_not_ready"}}));
  writeJSON(res, Json::map({{"ok", hideClientWindow()}}));
}

}  // namespace vesk::client
