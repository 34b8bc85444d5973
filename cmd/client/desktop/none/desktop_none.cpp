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
  Result<std::string> prepareWindow(const WindowOptions&, DesktopEvents&) override {
    return failure("this build has no window");
  }
  void navigate(const std::string&) override {}
  void runWindow() override {}
  bool visible() override { return false; }
  bool hide() override { return false; }
  Result<bool> show() override { return false; }
};

}  // namespace

std::optional<int> runDesktopProcess(int, char**) { return std::nullopt; }

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<NoDesktop>(); }

}  // namespace vesk::client
