// The client's native window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view, both
// loaded at run time. It is created and run on the main thread; the other threads reach it
// through the GTK main loop and wait for the answer. The web view lives only while the window is
// shown: hidden, the window keeps its place and the web engine's processes end.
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

  // On the main thread: the window, shown with its web view unless `options.startHidden`; its
  // handle, 0 when GTK or the web engine cannot start.
  std::uintptr_t create(const WindowOptions& options, DesktopEvents& events);
  // Loads the page, or keeps the address for the web view the first show makes.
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
  static gboolean closeRequested(GtkWidget*, GdkEvent*, gpointer self);
  static void gone(GtkWidget*, gpointer self);
  bool build(const WindowOptions& o);
  void centreOnPrimary();
  void setEmblem();
  // On the main thread. The web view with its own web context and data manager, in the window,
  // loading the page; false when the engine cannot make one.
  bool makeView();
  // On the main thread. The web view gone with its context, and with them the engine's web and
  // network processes.
  void releaseView();
  void loadPage();
  void hideOnMain();
  void showOnMain();
  // Runs `op` on the window if it is still there; false when it is gone or the loop did not answer.
  bool onWindow(std::uintptr_t window, std::function<void(const WebkitApi&, GtkWidget*)> op);

  DesktopEvents* events_ = nullptr;
  const WebkitApi* webkit_ = nullptr;  // set by create, on the main thread, before the handle is out
  // Touched on the main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;  // null while the window is hidden
  std::string dataFolder_;
  std::string address_;  // "" until navigate
  bool pageShown_ = false;  // a web view has shown the page before
  int width_ = 0, height_ = 0;  // the whole window's, frame included
  bool frameCorrected_ = false;
  std::atomic<std::uintptr_t> handle_{0};
  std::atomic<bool> destroyed_{false};
};

}  // namespace vesk::client
