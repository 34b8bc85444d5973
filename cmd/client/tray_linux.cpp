// No tray icon on Linux yet: the address is kept for "show", and trayReady stays false.
#include "cmd/client/shared_values.h"
#include "cmd/client/tray.h"

namespace vesk::client {

void startTray(const std::string& address) { uiURL.set(address); }

}  // namespace vesk::client
