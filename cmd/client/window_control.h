// Finding, hiding and showing the window that displays the UI, and the "/api/tray/" routes.
#pragma once

#include <cstdint>

#include "shell/answers.h"
#include "shell/request.h"

namespace vesk::client {

// The UI window's handle, 0 when none is found; clears a stale nativeHwnd.
std::uintptr_t findClientWindow();
bool windowVisible();
// Refused (false) while the tray icon is not up, so a hidden window can always be brought back.
bool hideClientWindow();
// Shows and raises the UI window, or opens uiURL in the browser when there is none.
void showClientWindow();

// The tray routes: the status for every method; show and minimize, which serve POST only and are
// refused with an empty 405 (buildClientRouter).
void trayStatusRoute(const Request& req, Response& res);
void trayShowRoute(const Request& req, Response& res);
void trayMinimizeRoute(const Request& req, Response& res);

}  // namespace vesk::client
