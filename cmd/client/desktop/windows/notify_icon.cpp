// The notification-area icon: a thread of its own with a hidden window, the icon's record, the
// context menu and a classic message loop.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <thread>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/tray.h"
#include "cmd/client/desktop/windows/errors.h"
#include "cmd/client/desktop/windows/notify_icon.h"
#include "cmd/client/window_control.h"
#include "shell/log.h"
#include "shell/utf16.h"

namespace vesk::client {

std::atomic<const std::wstring*> trayTitle{nullptr};
std::atomic<std::uintptr_t> trayHwnd{0};

namespace {

// The icon's callback message.
constexpr UINT trayCallbackMessage = WM_APP + 1;
constexpr const wchar_t* trayClassName = L"VESKClientTrayWindow";

// Written by the tray thread during set-up, before its message loop runs; only that thread
// reads them afterwards (the window procedure runs on it).
HICON trayIcon = nullptr;
UINT taskbarCreatedMsg = 0;
NOTIFYICONDATAW trayData{};

// The one notify-icon record of the client, for the tray window and its icon: the classic
// callback form, no balloon, state, version or item GUID.
NOTIFYICONDATAW trayDataFor(HWND window, HICON icon) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = 1;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = trayCallbackMessage;
  d.hIcon = icon;
  copyUTF16(d.szTip, trayTipText);
  return d;
}

void trayMenu(HWND window);

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Known before the window has its title, so the title search never takes it for the UI window.
  if (message == WM_NCCREATE) trayHwnd.store(reinterpret_cast<std::uintptr_t>(window));
  // The shell has been restarted: put the icon back. This test comes before all others.
  if (taskbarCreatedMsg != 0 && message == taskbarCreatedMsg) {
    if (Shell_NotifyIconW(NIM_ADD, &trayData)) trayIconAdded(false);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      Shell_NotifyIconW(NIM_DELETE, &trayData);
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_COMMAND:
      handleTrayCommand(static_cast<std::int32_t>(LOWORD(wParam)));
      return 0;
    case trayCallbackMessage:
      // The classic callback form: the mouse message is in the low word of lParam.
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          showClientWindow();
          break;
        case WM_RBUTTONUP:
          trayMenu(window);
          break;
      }
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void trayMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const trayMenuItem& item : trayMenuItems) {
    // A text item without text is the separator.
    std::wstring label = item.label ? toUTF16(item.label) : std::wstring();
    AppendMenuW(menu, MF_STRING, item.label ? item.id : 0, item.label ? label.c_str() : nullptr);
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  // In front, so that the menu closes when the user clicks elsewhere.
  SetForegroundWindow(window);
  BOOL chosen = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, cursor.x, cursor.y, 0,
                                      window, nullptr);
  if (chosen != 0) handleTrayCommand(static_cast<std::int32_t>(chosen));
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void runTray() {
  if (UINT m = RegisterWindowMessageW(L"TaskbarCreated")) taskbarCreatedMsg = m;

  // Kept for the life of the process; other threads read it once it is published.
  const std::wstring* title = new std::wstring(toUTF16(trayTitleText));
  trayTitle.store(title, std::memory_order_release);

  HMODULE module = GetModuleHandleW(nullptr);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &wndProc;
  wc.hInstance = module;
  wc.lpszClassName = trayClassName;
  if (RegisterClassExW(&wc) == 0) {
    traySetupFailed("register: ", "register tray window: %v", win32::errorText(::GetLastError()));
    return;
  }

  // A top-level window that is never shown: it only receives the icon's messages.
  HWND window =
      CreateWindowExW(0, trayClassName, title->c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!window) {
    traySetupFailed("create: ", "create tray window: %v", win32::errorText(::GetLastError()));
    return;
  }
  trayHwnd.store(reinterpret_cast<std::uintptr_t>(window));

  trayIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
  if (!trayIcon) trayIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION

  trayData = trayDataFor(window, trayIcon);

  BOOL result = FALSE;
  DWORD lastError = 0;
  for (int attempt = 0; attempt < trayAddAttempts; ++attempt) {
    result = Shell_NotifyIconW(NIM_ADD, &trayData);
    if (result) break;
    lastError = ::GetLastError();
    std::this_thread::sleep_for(trayAddPause);
  }
  if (!result) {
    trayAddFailed(static_cast<int>(result), win32::errorText(lastError));
    return;  // no loop: the window stays, unserviced, until the process ends
  }
  trayIconAdded(true);

  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

namespace trayos {

void start() { std::thread(runTray).detach(); }

// The shell would keep showing the icon of an ended process until the mouse passes over it.
void removeIcon() {
  if (trayHwnd.load() != 0) Shell_NotifyIconW(NIM_DELETE, &trayData);
}

}  // namespace trayos

}  // namespace vesk::client
