// The window control's Windows side: window handles, and the title search among all top-level
// windows when no native window is stored.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "cmd/client/desktop/windows/notify_icon.h"
#include "cmd/client/desktop/desktop.h"

namespace vesk::client::windowos {

namespace {

HWND asWindow(std::uintptr_t h) { return reinterpret_cast<HWND>(h); }

// What the enumeration carries: the tray's own window to pass over, and the result slot.
// Each lookup has its own, handed to the callback through its parameter.
struct titleSearch {
  HWND own;
  HWND found;
};

BOOL CALLBACK matchTitle(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<titleSearch*>(param);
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

}  // namespace

bool isWindow(std::uintptr_t window) { return IsWindow(asWindow(window)) != 0; }

bool isVisible(std::uintptr_t window) { return IsWindowVisible(asWindow(window)) != 0; }

void hide(std::uintptr_t window) { ShowWindow(asWindow(window), SW_HIDE); }

void showAndRaise(std::uintptr_t window) {
  // Restore a minimized window, show a hidden one, then bring it to the front as far as the
  // foreground rules allow; none of the results matters.
  ShowWindow(asWindow(window), SW_RESTORE);
  ShowWindow(asWindow(window), SW_SHOW);
  SetForegroundWindow(asWindow(window));
}

std::uintptr_t findByTitle() {
  HWND own = asWindow(trayHwnd.load());
  if (const std::wstring* title = trayTitle.load(std::memory_order_acquire)) {
    HWND w = FindWindowW(nullptr, title->c_str());
    if (w && w != own) return reinterpret_cast<std::uintptr_t>(w);
  }
  titleSearch search{own, nullptr};
  EnumWindows(&matchTitle, reinterpret_cast<LPARAM>(&search));
  return reinterpret_cast<std::uintptr_t>(search.found);
}

}  // namespace vesk::client::windowos
