// The desktop of an OS without a backend of its own: no tray (the address is kept for "show",
// trayReady stays false), no native window (always the browser fallback) and no window to find.
#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/native_window.h"
#include "cmd/client/desktop/tray.h"

namespace vesk::client {

namespace trayos {
void start() {}
void removeIcon() {}
}  // namespace trayos

namespace {
bool noEngine() { return false; }
void* noView(const webviewOptions&) { return nullptr; }
std::uintptr_t noHandle(void*) { return 0; }
void noNavigate(void*, const std::string&) {}
void noRun(void*) {}
const webviewHost noHost{noEngine, noView, noHandle, noNavigate, noRun};
}  // namespace

const webviewHost& desktopWebviewHost() { return noHost; }

namespace windowos {
bool isWindow(std::uintptr_t) { return false; }
bool isVisible(std::uintptr_t) { return false; }
void hide(std::uintptr_t) {}
void showAndRaise(std::uintptr_t) {}
std::uintptr_t findByTitle() { return 0; }
}  // namespace windowos

}  // namespace vesk::client
