// The notification-area icon: a thread of its own with a hidden window, the icon's record, the
// context menu and a classic message loop. All its Windows calls go through the procedure table.
#include <chrono>
#include <thread>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/tray.h"
#include "cmd/client/desktop/windows/notify_icon.h"
#include "cmd/client/desktop/windows/procs.h"
#include "cmd/client/window_control.h"
#include "shell/log.h"
#include "shell/utf16.h"

namespace vesk::client {

std::atomic<const std::wstring*> trayTitle{nullptr};
std::atomic<std::uintptr_t> trayHwnd{0};

namespace {

// Written by the tray thread during set-up, before its message loop runs; only that thread
// reads them afterwards (the window procedure runs on it).
HICON trayIcon = nullptr;
UINT taskbarCreatedMsg = 0;
std::wstring trayClassName;
notifyIconData trayData{};

void trayMenu(HWND window);

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Known before the window has its title, so the title search never takes it for the UI window.
  if (message == WM_NCCREATE) trayHwnd.store(reinterpret_cast<std::uintptr_t>(window));
  // The shell has been restarted: put the icon back. This test comes before all others.
  if (taskbarCreatedMsg != 0 && message == taskbarCreatedMsg) {
    if (win32::Shell_NotifyIconW(win32v::nimAdd, &trayData)) trayIconAdded(false);
    return 0;
  }
  switch (message) {
    case win32v::wmDestroy:
      win32::Shell_NotifyIconW(win32v::nimDelete, &trayData);
      win32::PostQuitMessage(0);
      return 0;
    case win32v::wmClose:
      win32::DestroyWindow(window);
      return 0;
    case win32v::wmCommand:
      handleTrayCommand(static_cast<std::int32_t>(LOWORD(wParam)));
      return 0;
    case trayCallbackMessage:
      // The classic callback form: the mouse message is in the low word of lParam.
      switch (LOWORD(lParam)) {
        case win32v::wmLButtonUp:
        case win32v::wmLButtonDblClk:
          showClientWindow();
          break;
        case win32v::wmRButtonUp:
          trayMenu(window);
          break;
      }
      return 0;
  }
  return win32::DefWindowProcW(window, message, wParam, lParam);
}

void trayMenu(HWND window) {
  HMENU menu = win32::CreatePopupMenu();
  if (!menu) return;
  for (const trayMenuItem& item : trayMenuItems) {
    // A text item without text is the separator.
    std::wstring label = item.label ? toUTF16(item.label) : std::wstring();
    win32::AppendMenuW(menu, win32v::mfString, item.label ? item.id : 0, item.label ? label.c_str() : nullptr);
  }
  point cursor{};
  win32::GetCursorPos(&cursor);
  // In front, so that the menu closes when the user clicks elsewhere.
  win32::SetForegroundWindow(window);
  BOOL chosen = win32::TrackPopupMenu(menu, win32v::tpmRightButton | win32v::tpmReturnCmd, cursor.X, cursor.Y, 0,
                                      window, nullptr);
  if (chosen != 0) handleTrayCommand(static_cast<std::int32_t>(chosen));
  win32::PostMessageW(window, win32v::wmNull, 0, 0);
  win32::DestroyMenu(menu);
}

void runTray() {
  if (UINT m = win32::RegisterWindowMessageW(L"TaskbarCreated")) taskbarCreatedMsg = m;

  trayClassName = toUTF16(trayClassNameText);
  // Kept for the life of the process; other threads read it once it is published.
  const std::wstring* title = new std::wstring(toUTF16(trayTitleText));
  trayTitle.store(title, std::memory_order_release);

  HMODULE module = win32::GetModuleHandleW(nullptr);

  wndClassEx wc{};
  wc.CbSize = sizeof wc;
  wc.LpfnWndProc = reinterpret_cast<std::uintptr_t>(&wndProc);
  wc.HInstance = reinterpret_cast<win32Handle>(module);
  wc.LpszClassName = reinterpret_cast<const char16_t*>(trayClassName.c_str());
  if (win32::RegisterClassExW(&wc) == 0) {
    traySetupFailed("register: ", "register tray window: %v", win32::errorText(::GetLastError()));
    return;
  }

  // A top-level window that is never shown: it only receives the icon's messages.
  HWND window = win32::CreateWindowExW(0, trayClassName.c_str(), title->c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                                       module, nullptr);
  if (!window) {
    traySetupFailed("create: ", "create tray window: %v", win32::errorText(::GetLastError()));
    return;
  }
  trayHwnd.store(reinterpret_cast<std::uintptr_t>(window));

  trayIcon = win32::LoadIconW(module, MAKEINTRESOURCEW(1));
  if (!trayIcon) trayIcon = win32::LoadIconW(nullptr, MAKEINTRESOURCEW(win32v::idiApplication));

  trayData = trayDataFor(reinterpret_cast<win32Handle>(window), reinterpret_cast<win32Handle>(trayIcon));

  BOOL result = FALSE;
  DWORD lastError = 0;
  for (int attempt = 0; attempt < trayAddAttempts; ++attempt) {
    result = win32::Shell_NotifyIconW(win32v::nimAdd, &trayData);
    if (result) break;
    lastError = ::GetLastError();
    std::this_thread::sleep_for(trayAddPause);
  }
  if (!result) {
    trayAddFailed(static_cast<int>(result), win32::errorText(lastError));
    return;  // no loop: the window stays, unserviced, until the process ends
  }
  trayIconAdded(true);

  winMsg msg{};
  while (static_cast<std::int32_t>(win32::GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    win32::TranslateMessage(&msg);
    win32::DispatchMessageW(&msg);
  }
}

}  // namespace

namespace trayos {

void start() { std::thread(runTray).detach(); }

// The shell would keep showing the icon of an ended process until the mouse passes over it.
void removeIcon() {
  if (trayHwnd.load() != 0) win32::Shell_NotifyIconW(win32v::nimDelete, &trayData);
}

}  // namespace trayos

}  // namespace vesk::client
