#include "cmd/client/desktop/tray.h"

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/window_control.h"
#include "shell/log.h"
#include "shell/os/program.h"

namespace vesk::client {

void startTray(const std::string& address) {
  uiURL.set(address);
  trayos::start();
}

const trayMenuItem* findTrayMenuItem(std::int32_t id) {
  for (const auto& item : trayMenuItems)
    if (item.id == id) return &item;
  return nullptr;
}

void handleTrayCommand(std::int32_t id) {
  switch (id) {
    case menuOpenID:
      showClientWindow();
      break;
    case menuHideID:
      hideClientWindow();
      break;
    case menuExitID:
      trayos::removeIcon();
      // At once: no disconnect, no shutdown of the local server, no clean-up.
      os::exitNow(0);
    default:
      break;
  }
}

void trayIconAdded(bool first) {
  trayError.set("");
  trayReady.store(true);
  if (first) logLine("tray icon running");
}

void trayAddFailed(int result, const std::string& text) {
  trayError.set(formatMessage("notify result=%d err=%v", {result, text}));
  logf("shell notify icon: %v", text);
}

void traySetupFailed(const std::string& what, const char* logFormat, const std::string& text) {
  trayError.set(what + text);
  logf(logFormat, text);
}

}  // namespace vesk::client
