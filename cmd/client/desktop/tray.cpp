#include "cmd/client/desktop/tray.h"

namespace vesk::client {

const TrayMenuItem* findTrayMenuItem(std::int32_t id) {
  for (const auto& item : trayMenuItems)
    if (item.id == id) return &item;
  return nullptr;
}

const char* trayTipFor(std::optional<TrayLook> look) {
  if (!look) return trayTipText;
  switch (*look) {
    case TrayLook::connected:
      return trayTipConnected;
    case TrayLook::reconnecting:
      return trayTipReconnecting;
    case TrayLook::notConnected:
      break;
  }
  return trayTipNotConnected;
}

}  // namespace vesk::client
