// The client's native window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view, both
// loaded at run time. It is created and run on the main thread; the other threads reach it
// through the GTK main loop and wait for the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/webkit_library.h"

namespace vesk::client {

class GtkClientWindow {
 public:
  // WebKitGTK 4.1 loads and there is a display to show it on.
  static bool engineAvailable();

  // On the main thread: the window with its web view, shown; its handle, 0 when GTK or the web
  // engine cannot start.
  std::uintptr_t create(const WindowOptions& options, DesktopEvents& events);
  void navigate(const std::string& address);
  // gtk_main, until the window is destroyed.
  void run();

  // From any thread. True while `window` is this window and it has not been destroyed.
  bool alive(std::uintptr_t window) const;
  bool visible(std::uintptr_t window);
  void hide(std::uintptr_t window);
  void showAndRaise(std::uintptr_t window);

 private:
  static gboolean focusIntoView(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean fitFrame(GtkWidget*, GdkEvent*, gpointer self);
  static void gone(GtkWidget*, gpointer self);
  bool build(const WindowOptions& o);
  void centreOnPrimary();
  void setEmblem();
  // Runs `op` on the window if it is still there; false when it is gone or the loop did not answer.
  bool onWindow(std::uintptr_t window, std::function<void(const WebkitApi&, GtkWidget*)> op);

  DesktopEvents* events_ = nullptr;
  const WebkitApi* webkit_ = nullptr;  // set by create, on the main thread, before the handle is out
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  int width_ = 0, height_ = 0;  // the whole window's, frame included
  bool frameCorrected_ = false;
  std::atomic<std::uintptr_t> handle_{0};
  std::atomic<bool> destroyed_{false};
};

}  // namespace vesk::client
