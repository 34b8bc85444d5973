// The native GTK window, driven from request handlers and the tray thread: every operation runs
// on the GTK main loop while the caller waits for it. There is no title search: the tray has no
// window of its own here, so without the native window "show" opens the browser.
#include <atomic>
#include <memory>

#include "cmd/client/desktop/linux/main_loop.h"
#include "cmd/client/desktop/linux/webkit_library.h"
#include "cmd/client/desktop/desktop.h"

namespace vesk::client::windowos {

namespace {

// Runs `op` on the window if it is still there; false when it is gone or the loop did not answer.
bool onWindow(std::uintptr_t window, const std::function<void(const webkitApi&, GtkWidget*)>& op) {
  if (!mainWindowAlive(window)) return false;
  const webkitApi* w = loadWebkit().valueOr(nullptr);
  if (!w) return false;
  return callOnMain([=] {
    if (mainWindowAlive(window)) op(*w, reinterpret_cast<GtkWidget*>(window));
  });
}

}  // namespace

bool isWindow(std::uintptr_t window) { return mainWindowAlive(window); }

bool isVisible(std::uintptr_t window) {
  auto visible = std::make_shared<std::atomic<bool>>(false);  // outlives a caller that gave up
  bool ran = onWindow(window, [visible](const webkitApi& w, GtkWidget* widget) {
    visible->store(w.gtk_widget_get_visible(widget));
  });
  return ran && visible->load();
}

void hide(std::uintptr_t window) {
  onWindow(window, [](const webkitApi& w, GtkWidget* widget) { w.gtk_widget_hide(widget); });
}

void showAndRaise(std::uintptr_t window) {
  onWindow(window, [](const webkitApi& w, GtkWidget* widget) {
    auto* gtkWindow = reinterpret_cast<GtkWindow*>(widget);
    w.gtk_window_deiconify(gtkWindow);
    w.gtk_widget_show(widget);
    w.gtk_window_present(gtkWindow);
  });
}

std::uintptr_t findByTitle() { return 0; }

}  // namespace vesk::client::windowos
