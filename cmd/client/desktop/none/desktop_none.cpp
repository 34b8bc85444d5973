// The desktop of an OS without a backend of its own: no tray (so the tray never becomes ready),
// no web engine (always the browser fallback), no window to find and no word of sleep.
#include "cmd/client/desktop/desktop.h"

namespace vesk::client {

namespace {

class NoDesktop final : public Desktop {
 public:
  void startTray(DesktopEvents&) override {}
  void removeTrayIcon() override {}
  void setTrayLook(TrayLook) override {}
  void watchSystemResume(DesktopEvents&) override {}
  bool engineAvailable() override { return false; }
  std::uintptr_t createWindow(const WindowOptions&, DesktopEvents&) override { return 0; }
  void navigate(const std::string&) override {}
  void runWindow() override {}
  bool isWindow(std::uintptr_t) override { return false; }
  bool isVisible(std::uintptr_t) override { return false; }
  void hide(std::uintptr_t) override {}
  void showAndRaise(std::uintptr_t) override {}
  std::uintptr_t findByTitle() override { return 0; }
};

}  // namespace

std::optional<int> runDesktopProcess(int, char**) { return std::nullopt; }

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<NoDesktop>(); }

}  // namespace vesk::client
