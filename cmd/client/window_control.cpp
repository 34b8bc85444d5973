#include "cmd/client/window_control.h"

#include "cmd/client/desktop/native_window.h"
#include "cmd/client/desktop/tray.h"
#include "shell/browser.h"
#include "shell/log.h"
#include "shell/os/program.h"

namespace vesk::client {

namespace {

// The native window's log lines. They name WebView2 and a window handle on every system (the
// desktop gives the handle's text): the log reads the same on Linux, where the engine is
// WebKitGTK, and tools and tests match them.
constexpr const char* kLogNoEngine = "webview2 runtime not found; browser fallback";
constexpr const char* kLogCreating = "creating native webview2 window";
constexpr const char* kLogNoWindow = "webview2 unavailable; opening browser fallback";
constexpr const char* kLogWindowFormat = "native window hwnd=%s";
constexpr const char* kLogRunning = "native webview running";

// Each wake the desktop hears; tests match it.
constexpr const char* kLogResumed = "system resumed from sleep";

// What the desktop says of a window that failed, where it has anything to say: the one place
// the window's faults reach the log.
void logWindowFault(const std::string& why) {
  if (!why.empty()) logLine(why);
}

// The look of each presence state: a first connect still under way is not yet a session to get
// back, so only reconnecting looks like it.
TrayLook lookOf(ConnectionState state) {
  switch (state) {
    case ConnectionState::connected:
      return TrayLook::connected;
    case ConnectionState::reconnecting:
      return TrayLook::reconnecting;
    default:
      return TrayLook::notConnected;
  }
}

}  // namespace

std::string LockedText::get() const {
  MutexLock lock(mu_);
  return value_;
}

void LockedText::set(std::string value) {
  MutexLock lock(mu_);
  value_ = std::move(value);
}

void ClientWindow::showPresence(ConnectionState state) { desktop_.setTrayLook(lookOf(state)); }

void ClientWindow::startTray(const std::string& address) {
  uiAddress_.set(address);
  desktop_.startTray(*this);
  desktop_.watchSystemResume(*this);
}

void ClientWindow::systemResumed() {
  logLine(kLogResumed);
  if (resumed_) resumed_();
}

NativeOutcome ClientWindow::noWindow(const std::string& why) {
  logWindowFault(why);
  logLine(kLogNoWindow);
  return NativeOutcome::NoWindow;
}

NativeOutcome ClientWindow::runNativeWindow(const std::string& cacheFolder, const std::string& address) {
  // From here on the window is made, and its loop run, on this thread.
  if (!desktop_.engineAvailable()) {
    logLine(kLogNoEngine);
    return NativeOutcome::NoWindow;
  }
  logLine(kLogCreating);
  // Without a folder of our own the engine would pick one (beside the program, or the current
  // folder): the browser is the safer place then.
  std::string data = webviewDataPath(cacheFolder);
  if (data.empty()) return noWindow("");
  WindowOptions options = clientWindowOptions(data);
  options.startHidden = startInTray_;
  Result<std::string> made = desktop_.prepareWindow(options, *this);
  if (!made) return noWindow(made.error());
  windowMade_.store(true);
  logf(kLogWindowFormat, *made);
  startTray(address);
  desktop_.navigate(address);
  logLine(kLogRunning);
  desktop_.runWindow();
  return NativeOutcome::Closed;
}

bool ClientWindow::hide() {
  if (!trayReady_.load()) return false;
  return desktop_.hide();
}

void ClientWindow::show() {
  shown_.store(true);
  Result<bool> found = desktop_.show();
  if (!found) {
    logWindowFault(found.error());
    return;
  }
  if (*found) return;
  std::string url = uiAddress_.get();
  if (!url.empty()) openBrowser(url);
}

Json ClientWindow::trayStatus() {
  bool window = windowMade_.load();
  bool shown = visible();
  return Json::map({{"ok", true},
                    {"ready", trayReady_.load()},
                    {"error", trayError_.get()},
                    {"window", window},
                    {"visible", shown}});
}

void ClientWindow::trayCommand(std::int32_t id) {
  switch (id) {
    case menuOpenID:
      show();
      break;
    case menuHideID:
      hide();
      break;
    case menuExitID:
      desktop_.removeTrayIcon();
      // At once: no disconnect, no shutdown of the local server, no clean-up.
      os::exitNow(0);
    default:
      break;
  }
}

void ClientWindow::trayActivated() { show(); }

void ClientWindow::trayIconAdded(bool first) {
  trayError_.set("");
  trayReady_.store(true);
  iconUp_.store(true);
  if (first) logLine("tray icon running");
}

void ClientWindow::trayAddFailed(int result, const std::string& text) {
  trayError_.set(formatMessage("notify result=%d err=%v", {result, text}));
  logf("shell notify icon: %v", text);
  showIfNeverShown();
}

void ClientWindow::traySetupFailed(const std::string& what, const char* logFormat, const std::string& text) {
  trayError_.set(what + text);
  logf(logFormat, text);
  showIfNeverShown();
}

void ClientWindow::showIfNeverShown() {
  if (startInTray_ && !shown_.load()) show();
}

}  // namespace vesk::client
