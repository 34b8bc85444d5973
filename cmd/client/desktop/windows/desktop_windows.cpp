// The Windows desktop: the WebView2 window, the notification-area icon, and the window control's
// side: window handles, and the title search among all top-level windows when no native window
// is known.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/windows/notify_icon.h"
#include "cmd/client/desktop/windows/webview2_window.h"

namespace vesk::client {

namespace {

HWND asWindow(std::uintptr_t h) { return reinterpret_cast<HWND>(h); }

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
  std::uintptr_t createWindow(const WindowOptions& options, DesktopEvents& events) override {
    return window_.create(options, events);
  }
  void navigate(const std::string& address) override { window_.navigate(address); }
  void runWindow() override { window_.run(); }

  bool isWindow(std::uintptr_t window) override { return IsWindow(asWindow(window)) != 0; }
  bool isVisible(std::uintptr_t window) override { return IsWindowVisible(asWindow(window)) != 0; }
  void hide(std::uintptr_t window) override { ShowWindow(asWindow(window), SW_HIDE); }

  void showAndRaise(std::uintptr_t window) override {
    // Restore a minimized window, show a hidden one, then bring it to the front as far as the
    // foreground rules allow; none of the results matters.
    ShowWindow(asWindow(window), SW_RESTORE);
    ShowWindow(asWindow(window), SW_SHOW);
    SetForegroundWindow(asWindow(window));
  }

  std::uintptr_t findByTitle() override {
    HWND own = asWindow(tray_.window());
    std::wstring title = tray_.title();
    if (!title.empty()) {
      HWND w = FindWindowW(nullptr, title.c_str());
      if (w && w != own) return reinterpret_cast<std::uintptr_t>(w);
    }
    TitleSearch search{own, nullptr};
    EnumWindows(&matchTitle, reinterpret_cast<LPARAM>(&search));
    return reinterpret_cast<std::uintptr_t>(search.found);
  }

 private:
  NotifyIcon tray_;
  WebView2Window window_;
};

}  // namespace

std::optional<int> runDesktopProcess(int, char**) { return std::nullopt; }

std::unique_ptr<Desktop> makeDesktop() { return std::make_unique<WindowsDesktop>(); }

}  // namespace vesk::client
