// The client's window and tray above the desktop: the native window's start-up and its log lines,
// hiding and showing the UI (the desktop's window, or else the page in the browser), what the
// tray's menu and icon do, the presence look and the tray's status, which the "/api/tray/" routes
// (client_router) answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/kernel_state.h"
#include "shell/json.h"
#include "shell/mutex.h"

namespace vesk::client {

// A text that one thread publishes and others read whole.
class LockedText {
 public:
  std::string get() const EXCLUDES(mu_);
  void set(std::string value) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::string value_ GUARDED_BY(mu_);
};

enum class NativeOutcome {
  NoWindow,  // the path logged why; start-up falls back to the browser
  Closed,    // the window ran and is gone; start-up returns
};

class ClientWindow final : public DesktopEvents {
 public:
  // The desktop outlives this object.
  explicit ClientWindow(Desktop& desktop) : desktop_(desktop) {}

  // Before start-up shows anything: the client starts in the tray, with the icon and no window or
  // browser shown until the first "show". Should the icon fail, the UI is shown after all, so that
  // it is never hidden with nothing to bring it back.
  void startInTray() { startInTray_ = true; }
  bool startsInTray() const { return startInTray_; }

  // Before the tray starts (once): what runs, on a desktop thread, each time the machine wakes
  // from sleep, after the log line.
  void onSystemResumed(std::function<void()> handler) { resumed_ = std::move(handler); }

  // Keeps the UI address (for "show" without a window), starts the tray and the desktop's ear
  // for the machine waking.
  void startTray(const std::string& address);

  // The presence state as the tray shows it, from any thread (tray.h: which state is which look).
  void showPresence(ConnectionState state);
  // On the main thread: has the desktop make the window, starts the tray, loads the page and runs
  // the window's loop until the window is over.
  NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& address);

  bool visible() { return desktop_.visible(); }
  // Refused (false) while the tray icon is not up, so a hidden window can always be brought back;
  // false too when there is no UI window.
  bool hide();
  // Shows and raises the UI window, or opens the UI address in the browser when there is none.
  void show();

  // True once the tray icon has been added; never set back.
  bool trayReady() const { return trayReady_.load(); }
  // "/api/tray/status": ok, ready, error, window, visible.
  Json trayStatus();

  // What the desktop reports.
  void trayCommand(std::int32_t id) override;
  void trayActivated() override;
  void trayIconAdded(bool first) override;
  void trayAddFailed(int result, const std::string& text) override;
  void traySetupFailed(const std::string& what, const char* logFormat, const std::string& text) override;
  void trayIconRemoved() override { iconUp_.store(false); }
  // Closing hides to the tray while the icon is up; without it the close ends the client.
  bool closeToTray() override { return iconUp_.load(); }
  void systemResumed() override;

 private:
  // A start in the tray whose UI nobody has shown yet: shown when the icon fails.
  void showIfNeverShown();
  // The start-up's end without a window: the desktop's line for it, if any, then the fallback's.
  NativeOutcome noWindow(const std::string& why);

  Desktop& desktop_;
  bool startInTray_ = false;  // set before any thread but main runs
  std::atomic<bool> shown_{false};
  std::atomic<bool> trayReady_{false};
  std::atomic<bool> iconUp_{false};  // unlike trayReady_, false again while the icon is gone
  LockedText trayError_;   // the last tray set-up failure, "" when none
  LockedText uiAddress_;   // the UI address given to startTray, "" until then
  std::atomic<bool> windowMade_{false};  // the desktop made the native window (it lasts the run)
  std::function<void()> resumed_;  // set before the desktop's threads start, then only read
};

}  // namespace vesk::client
