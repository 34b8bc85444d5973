// The seams of an OS that has no desktop backend of its own yet: no tray (the address is kept for
// "show", trayReady stays false), no native window (always the browser fallback) and no window to
// find. Each part is built only for the seams the OS lacks (VESK_NONE_<SEAM>).
#include "cmd/client/native_window.h"
#include "cmd/client/shared_values.h"
#include "cmd/client/tray.h"
#include "cmd/client/window_control.h"
#include "shell/log.h"

namespace vesk::client {

#ifdef VESK_NONE_TRAY
void startTray(const std::string& address) { uiURL.set(address); }
#endif

#ifdef VESK_NONE_NATIVE_WINDOW
NativeOutcome runNativeWindow(const std::string&, const std::string&) {
  logLine("webview2 runtime not found; browser fallback");
  return NativeOutcome::NoWindow;
}
#endif

#ifdef VESK_NONE_WINDOW_CONTROL
namespace windowos {
bool isWindow(std::uintptr_t) { return false; }
bool isVisible(std::uintptr_t) { return false; }
void hide(std::uintptr_t) {}
void showAndRaise(std::uintptr_t) {}
std::uintptr_t findByTitle() { return 0; }
}  // namespace windowos
#endif

}  // namespace vesk::client
