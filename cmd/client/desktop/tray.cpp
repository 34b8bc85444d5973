#include "cmd/client/desktop/tray.h"

namespace vesk::client {

const TrayMenuItem* findTrayMenuItem(std::int32_t id) {
  for (const auto& item : trayMenuItems)
    if (item.id == id) return &item;
  return nullptr;
}

}  // namespace vesk::client
