// The tray icon thread.
#pragma once

#include <string>

namespace vesk::client {

// Keeps the UI address in uiURL, starts the tray thread and returns at once.
void startTray(const std::string& address);

}  // namespace vesk::client
