// The client's native window on Linux, as the window host process makes it (window_host.h): a
// GTK 3 window holding a WebKitGTK 4.1 web view, both loaded at run time. Everything here runs on
// the host's main thread; other threads reach it through the GTK main loop (main_loop.h).
#pragma once

#include <functional>
#include <string>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/webkit_library.h"

namespace vesk::client {

class GtkClientWindow {
 public:
  // WebKitGTK 4.1 loads and there is a display to show it on.
  static bool engineAvailable();

  // Loads GTK and WebKit and opens the display; why not, "" when it did.
  std::string prepare();
  // After prepare: the window with its web view, not shown yet; false when the web engine cannot
  // make the view. `closeRequested` runs when the user closes the window: the window is hidden
  // already, and what follows is the caller's to decide.
  bool create(const WindowOptions& options, std::function<void()> closeRequested);
  // Loads the page (again).
  void navigate(const std::string& address);
  // Restores, shows and raises the window.
  void present();
  // gtk_main, until the window is destroyed.
  void run();

 private:
  static gboolean focusIntoView(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean fitFrame(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean closeAsked(GtkWidget*, GdkEvent*, gpointer self);
  static void gone(GtkWidget*, gpointer self);
  bool makeView(const std::string& dataFolder);
  void centreOnPrimary();
  void setEmblem();

  std::function<void()> closeRequested_;
  const WebkitApi* webkit_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  int width_ = 0, height_ = 0;  // the whole window's, frame included
  bool frameCorrected_ = false;
};

}  // namespace vesk::client
