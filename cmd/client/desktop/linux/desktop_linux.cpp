// The Linux desktop: a GTK window with a WebKitGTK web view, and a StatusNotifierItem tray on its
// own thread. No title search: the tray has no window of its own here, so without the native
// window "show" opens the browser.
#include <cstdlib>
#include <thread>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/gtk_window.h"
#include "cmd/client/desktop/linux/status_notifier.h"

namespace vesk::client {

namespace {

class LinuxDesktop final : public Desktop {
 public:
  LinuxDesktop() {
    // GDK opens OpenGL on the display for widgets that draw with it, and none of ours does (the
    // view paints without GL): left closed, no driver (Mesa with LLVM, some 25 MB) is loaded
    // before a view needs it, so a client started in the tray stays small. Set here, while main
    // is the only thread; a value the user set wins.
    ::setenv("GDK_GL", "disable", 0);
  }

  void startTray(DesktopEvents& events) override { std::thread(sni::runTray, std::ref(events)).detach(); }
  // The item goes with the bus connection when the process ends.
  void removeTrayIcon() override {}

  bool engineAvailable() override { return GtkClientWindow::engineAvailable(); }
  std::uintptr_t createWindow(const WindowOptions& options, DesktopEvents& events) override {
    return window_.create(options, events);
  }
  void navigate(const std::string& address) override { window_.navigate(address); }
  void runWindow() override { window_.run(); }

  bool isWindow(std::uintptr_t window) override { return window_.alive(window); }
  bool isVisible(std::uintptr_t window) override { return window_.visible(window); }
  void hide(std::uintptr_t window) override { window_.hide(window); }
  void showAndRaise(std::uintptr_t window) override { window_.showAndRaise(window); }
  std::uintptr_t findByTitle() override { return 0; }

 private:
  GtkClientWindow window_;
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace vesk::client
