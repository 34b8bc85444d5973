// The Linux desktop: a StatusNotifierItem tray on its own thread, logind's word of waking on
// another, and the window in processes of its own (hosted_window.h). No title search: without the
// window "show" opens the browser.
#include <memory>
#include <thread>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/linux/hosted_window.h"
#include "cmd/client/desktop/linux/sleep_watch.h"
#include "cmd/client/desktop/linux/status_notifier.h"
#include "cmd/client/desktop/linux/window_host.h"

namespace vesk::client {

namespace {

class LinuxDesktop final : public Desktop {
 public:
  void startTray(DesktopEvents& events) override {
    std::thread(sni::runTray, std::ref(events), std::ref(look_)).detach();
  }
  // The item goes with the bus connection when the process ends.
  void removeTrayIcon() override {}
  void setTrayLook(TrayLook look) override { look_.set(look); }
  // Not the tray's thread: that one ends without a session bus, and logind is on the system bus.
  void watchSystemResume(DesktopEvents& events) override { std::thread(watchResume, std::ref(events)).detach(); }

  bool engineAvailable() override { return window_.engineAvailable(); }
  Result<std::string> prepareWindow(const WindowOptions& options, DesktopEvents& events) override {
    return window_.prepare(options, events);
  }
  void navigate(const std::string& address) override { window_.navigate(address); }
  void runWindow() override { window_.run(); }
  bool visible() override { return window_.visible(); }
  bool hide() override { return window_.hide(); }
  Result<bool> show() override { return window_.show(); }

 private:
  HostedWindow window_;
  sni::LookMailbox look_;  // the tray's look, for the life of the process
};

}  // namespace

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<LinuxDesktop>(); }

std::optional<int> runDesktopProcess(int argc, char** argv) { return window_host::run(argc, argv); }

}  // namespace vesk::client
