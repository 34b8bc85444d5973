// Linux without a native window yet: no handle is ever stored, and the tray owns no window to
// find by title, so every lookup comes back empty and "show" opens the browser.
#include "cmd/client/window_control.h"

namespace vesk::client::windowos {

bool isWindow(std::uintptr_t) { return false; }
bool isVisible(std::uintptr_t) { return false; }
void hide(std::uintptr_t) {}
void showAndRaise(std::uintptr_t) {}
std::uintptr_t findByTitle() { return 0; }

}  // namespace vesk::client::windowos
