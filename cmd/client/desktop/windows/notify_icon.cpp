#include "cmd/client/desktop/windows/notify_icon.h"

#include <chrono>
#include <thread>

#include "cmd/client/desktop/tray.h"
#include "cmd/client/desktop/windows/badged_icon.h"
#include "cmd/client/desktop/windows/errors.h"
#include "shell/log.h"
#include "shell/utf16.h"

namespace vesk::client {

namespace {

// The icon's callback message, and the word that the look changed.
constexpr UINT trayCallbackMessage = WM_APP + 1;
constexpr UINT trayLookMessage = WM_APP + 2;
// Waking brings PBT_APMRESUMEAUTOMATIC and, when a user woke the machine, PBT_APMRESUMESUSPEND
// after it: within this long, without a suspend between, they are the same wake.
constexpr ULONGLONG sameWakeMs = 5000;
constexpr const wchar_t* trayClassName = L"VESKClientTrayWindow";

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

}  // namespace

LRESULT CALLBACK NotifyIcon::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The icon rides in with the window's creation and is kept in the window's user data.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  return self->handle(window, message, wParam, lParam);
}

LRESULT NotifyIcon::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Known before the window has its title, so the title search never takes it for the UI window.
  if (message == WM_NCCREATE) window_.store(reinterpret_cast<std::uintptr_t>(window));
  // The shell has been restarted: put the icon back, in its current look. This test comes before
  // all others. An icon the shell never took stays away, as the client was told.
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    DWORD error = 0;
    if (everAdded() && addIcon(error)) events_->trayIconAdded(false);
    return 0;
  }
  switch (message) {
    case WM_DESTROY: {
      std::lock_guard<std::recursive_mutex> lock(iconMu_);
      if (recordSet_) Shell_NotifyIconW(NIM_DELETE, &data_);
      events_->trayIconRemoved();
      PostQuitMessage(0);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_COMMAND:
      events_->trayCommand(static_cast<std::int32_t>(LOWORD(wParam)));
      return 0;
    case trayLookMessage:
      applyLook();
      return 0;
    case WM_POWERBROADCAST:
      powerEvent(wParam);
      return TRUE;
    case trayCallbackMessage:
      // The classic callback form: the mouse message is in the low word of lParam.
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          events_->trayActivated();
          break;
        case WM_RBUTTONUP:
          showMenu(window);
          break;
      }
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void NotifyIcon::showMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const TrayMenuItem& item : trayMenuItems) {
    // A text item without text is the separator.
    std::wstring label = item.label ? toUTF16(item.label) : std::wstring();
    AppendMenuW(menu, MF_STRING, item.label ? item.id : 0, item.label ? label.c_str() : nullptr);
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  // In front, so that the menu closes when the user clicks elsewhere.
  SetForegroundWindow(window);
  BOOL chosen = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, cursor.x, cursor.y, 0, window, nullptr);
  if (chosen != 0) events_->trayCommand(static_cast<std::int32_t>(chosen));
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void NotifyIcon::run() {
  if (UINT m = RegisterWindowMessageW(L"TaskbarCreated")) taskbarCreated_ = m;

  title_ = toUTF16(trayTitleText);
  titleSet_.store(true, std::memory_order_release);

  HMODULE module = GetModuleHandleW(nullptr);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &windowProc;
  wc.hInstance = module;
  wc.lpszClassName = trayClassName;
  if (RegisterClassExW(&wc) == 0) {
    events_->traySetupFailed("register: ", "register tray window: %v", win32::errorText(::GetLastError()));
    return;
  }

  // A top-level window that is never shown: it only receives the icon's messages.
  HWND window =
      CreateWindowExW(0, trayClassName, title_.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, this);
  if (!window) {
    events_->traySetupFailed("create: ", "create tray window: %v", win32::errorText(::GetLastError()));
    return;
  }
  window_.store(reinterpret_cast<std::uintptr_t>(window));

  HICON icon = LoadIconW(module, MAKEINTRESOURCEW(1));
  if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION

  {
    std::lock_guard<std::recursive_mutex> lock(iconMu_);
    data_ = trayDataFor(window, icon);
    recordSet_ = true;
  }
  applyLook();  // a look set before the record was there

  BOOL result = FALSE;
  DWORD lastError = 0;
  for (int attempt = 0; attempt < trayAddAttempts; ++attempt) {
    // Removed while setting up: the client is on its way out, with nothing to report.
    if (removed()) return;
    result = addIcon(lastError);
    if (result) break;
    std::this_thread::sleep_for(trayAddPause);
  }
  if (result) {
    events_->trayIconAdded(true);
  } else {
    // The loop runs all the same: the window still hears the machine wake.
    events_->trayAddFailed(static_cast<int>(result), win32::errorText(lastError));
  }

  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void NotifyIcon::start(DesktopEvents& events) {
  events_ = &events;
  std::thread([this] { run(); }).detach();
}

bool NotifyIcon::addIcon(DWORD& error) {
  std::lock_guard<std::recursive_mutex> lock(iconMu_);
  if (removed_) return false;
  if (Shell_NotifyIconW(NIM_ADD, &data_)) return everAdded_ = true;
  error = ::GetLastError();
  return false;
}

bool NotifyIcon::everAdded() {
  std::lock_guard<std::recursive_mutex> lock(iconMu_);
  return everAdded_;
}

void NotifyIcon::setLook(TrayLook look) {
  look_.store(static_cast<int>(look));
  // Before the window exists the tray thread reads the look as it makes the record.
  if (HWND window = reinterpret_cast<HWND>(window_.load())) PostMessageW(window, trayLookMessage, 0, 0);
}

void NotifyIcon::applyLook() {
  int look = look_.load();
  if (look < 0 || look >= 3) return;
  HICON& icon = lookIcons_[look];
  if (!icon) icon = makeBadgedIcon(GetModuleHandleW(nullptr), static_cast<TrayLook>(look));
  std::lock_guard<std::recursive_mutex> lock(iconMu_);
  if (!recordSet_) return;
  // Without its badge the look still shows in the tip.
  if (icon) data_.hIcon = icon;
  copyUTF16(data_.szTip, trayTipFor(static_cast<TrayLook>(look)));
  if (everAdded_ && !removed_) Shell_NotifyIconW(NIM_MODIFY, &data_);
}

void NotifyIcon::powerEvent(WPARAM event) {
  if (event == PBT_APMSUSPEND) {
    resumeHeard_ = false;
    return;
  }
  if (event != PBT_APMRESUMEAUTOMATIC && event != PBT_APMRESUMESUSPEND) return;
  ULONGLONG now = GetTickCount64();
  if (resumeHeard_ && now - lastResume_ < sameWakeMs) return;
  resumeHeard_ = true;
  lastResume_ = now;
  events_->systemResumed();
}

bool NotifyIcon::removed() {
  std::lock_guard<std::recursive_mutex> lock(iconMu_);
  return removed_;
}

void NotifyIcon::remove() {
  // Waits for an add in progress, so that the delete comes after it and names the whole record.
  std::lock_guard<std::recursive_mutex> lock(iconMu_);
  removed_ = true;
  if (recordSet_) Shell_NotifyIconW(NIM_DELETE, &data_);
}

}  // namespace vesk::client
