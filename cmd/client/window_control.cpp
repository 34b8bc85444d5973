#include "cmd/client/window_control.h"

#include "cmd/client/desktop/native_window.h"
#include "cmd/client/desktop/tray.h"
#include "shell/browser.h"
#include "shell/log.h"
#include "shell/os/program.h"

namespace vesk::client {

namespace {

// The native window's log lines. They name WebView2 and a window handle on every system: the
// log reads the same on Linux, where the engine is WebKitGTK, and tools and tests match them.
constexpr const char* kLogNoEngine = "webview2 runtime not found; browser fallback";
constexpr const char* kLogCreating = "creating native webview2 window";
constexpr const char* kLogNoWindow = "webview2 unavailable; opening browser fallback";
constexpr const char* kLogWindowFormat = "native window hwnd=%x";
constexpr const char* kLogRunning = "native webview running";

// Each wake the desktop hears; tests match it.
constexpr const char* kLogResumed = "system resumed from sleep";

}  // namespace

std::string LockedText::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void LockedText::set(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(value);
}

void ClientWindow::startTray(const std::string& address) {
  uiAddress_.set(address);
  desktop_.startTray(*this);
  desktop_.watchSystemResume(*this);
}

void ClientWindow::systemResumed() {
  logLine(kLogResumed);
  if (resumed_) resumed_();
}

NativeOutcome ClientWindow::runNativeWindow(const std::string& cacheFolder, const std::string& address) {
  // From here on the window is created, and its loop run, on this thread.
  if (!desktop_.engineAvailable()) {
    logLine(kLogNoEngine);
    return NativeOutcome::NoWindow;
  }
  logLine(kLogCreating);
  // Without a folder of our own the engine would pick one (beside the program, or the current
  // folder): the browser is the safer place then.
  std::string data = webviewDataPath(cacheFolder);
  WindowOptions options = clientWindowOptions(data);
  options.startHidden = startInTray_;
  std::uintptr_t window = data.empty() ? 0 : desktop_.createWindow(options, *this);
  if (window == 0) {
    logLine(kLogNoWindow);
    return NativeOutcome::NoWindow;
  }
  nativeWindow_.store(window);
  logf(kLogWindowFormat, window);
  startTray(address);
  desktop_.navigate(address);
  logLine(kLogRunning);
  desktop_.runWindow();
  return NativeOutcome::Closed;
}

std::uintptr_t ClientWindow::find() {
  std::uintptr_t h = nativeWindow_.load();
  if (h != 0) {
    if (desktop_.isWindow(h)) return h;
    nativeWindow_.compare_exchange_strong(h, 0);
  }
  return desktop_.findByTitle();
}

bool ClientWindow::visible() {
  std::uintptr_t h = find();
  if (h == 0 || !desktop_.isWindow(h)) return false;
  return desktop_.isVisible(h);
}

bool ClientWindow::hide() {
  if (!trayReady_.load()) return false;
  std::uintptr_t h = find();
  if (h == 0 || !desktop_.isWindow(h)) return false;
  desktop_.hide(h);
  return true;
}

void ClientWindow::show() {
  shown_.store(true);
  std::uintptr_t h = find();
  if (h == 0) {
    std::string url = uiAddress_.get();
    if (!url.empty()) openBrowser(url);
    return;
  }
  desktop_.showAndRaise(h);
}

Json ClientWindow::trayStatus() {
  bool window = nativeWindow_.load() != 0;  // read before the lookup, which may clear it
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
