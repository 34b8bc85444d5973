// The Windows desktop: the WebView2 window, the notification-area icon, and the UI window the
// tray and the routes show and hide: our own once made, else one found by its title among all
// top-level windows (the browser fallback's Edge app window).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <vector>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/windows/notify_icon.h"
#include "cmd/client/desktop/windows/webview2_window.h"
#include "shell/log.h"

namespace vesk::client {

namespace {

// What the enumeration carries: the tray's own window to pass over, and the result slot.
// Each lookup has its own, handed to the callback through its parameter.
struct TitleSearch {
  HWND own;
  HWND found;
};

BOOL CALLBACK matchTitle(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<TitleSearch*>(param);
  if (search->found) return FALSE;
  if (window == search->own) return TRUE;
  int length = GetWindowTextLengthW(window);
  if (length <= 0) return TRUE;
  std::vector<wchar_t> buf(static_cast<size_t>(length) + 2, L'\0');
  GetWindowTextW(window, buf.data(), length + 2);
  buf.back() = L'\0';
  DWORD units = static_cast<DWORD>(std::wcslen(buf.data()));
  CharLowerBuffW(buf.data(), units);  // the system's Unicode lower-case mapping
  if (std::wcsstr(buf.data(), L"vesk client shell")) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

class WindowsDesktop final : public Desktop {
 public:
  void startTray(DesktopEvents& events) override { tray_.start(events); }
  void removeTrayIcon() override { tray_.remove(); }
  void setTrayLook(TrayLook look) override { tray_.setLook(look); }
  // The tray's hidden window hears WM_POWERBROADCAST: nothing more to start.
  void watchSystemResume(DesktopEvents&) override {}

  bool engineAvailable() override { return WebView2Window::runtimeAvailable(); }
  Result<std::string> prepareWindow(const WindowOptions& options, DesktopEvents& events) override {
    Result<HWND> made = window_.create(options, events);
    if (!made) return failure(made.error());
    own_.store(*made);
    return formatMessage("%x", {reinterpret_cast<std::uintptr_t>(*made)});
  }
  void navigate(const std::string& address) override { window_.navigate(address); }
  void runWindow() override { window_.run(); }

  bool visible() override {
    HWND w = uiWindow();
    return w && IsWindow(w) && IsWindowVisible(w);
  }
  bool hide() override {
    HWND w = uiWindow();
    if (!w || !IsWindow(w)) return false;
    ShowWindow(w, SW_HIDE);
    return true;
  }
  Result<bool> show() override {
    HWND w = uiWindow();
    if (!w) return false;
    // Restore a minimized window, show a hidden one, then bring it to the front as far as the
    // foreground rules allow; none of the results matters.
    ShowWindow(w, SW_RESTORE);
    ShowWindow(w, SW_SHOW);
    SetForegroundWindow(w);
    return true;
  }

 private:
  // The UI window: our own while it lives, else one found by its title.
  HWND uiWindow() {
    HWND own = own_.load();
    if (own && IsWindow(own)) return own;
    return findByTitle();
  }

  HWND findByTitle() {
    HWND own = reinterpret_cast<HWND>(tray_.window());
    std::wstring title = tray_.title();
    if (!title.empty()) {
      HWND w = FindWindowW(nullptr, title.c_str());
      if (w && w != own) return w;
    }
    TitleSearch search{own, nullptr};
    EnumWindows(&matchTitle, reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  NotifyIcon tray_;
  WebView2Window window_;
  std::atomic<HWND> own_{nullptr};  // our window once made; other threads read it
};

}  // namespace

std::optional<int> runDesktopProcess(int, char**) { return std::nullopt; }

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<WindowsDesktop>(); }

}  // namespace vesk::client
