// The notification-area icon: a thread of its own with a hidden window, the icon's record, the
// context menu and a classic message loop. The hidden window, top-level, also hears the machine
// wake from sleep.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "cmd/client/desktop/desktop.h"

namespace vesk::client {

class NotifyIcon {
 public:
  // Starts the tray thread and returns at once; `events` outlives the icon.
  void start(DesktopEvents& events);
  // Takes the icon away, where the shell would otherwise keep showing it until the mouse passes;
  // from any thread, at any point of the set-up. No add follows it.
  void remove();
  // The look to show (tray.h), from any thread: the tray thread puts its tip and badge on the icon,
  // at once when it is up, else when it is added.
  void setLook(TrayLook look);

  // The tray's own hidden window, 0 until it exists. It bears the searched title but never shows
  // the UI, so the title search passes over it.
  std::uintptr_t window() const { return window_.load(); }
  // The tray window's title, "" until the tray thread has set it; set once, never changed.
  std::wstring title() const { return titleSet_.load(std::memory_order_acquire) ? title_ : std::wstring(); }

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void run();
  void showMenu(HWND window);
  // NIM_ADD with the record, unless the icon has been removed; the shell's error on failure.
  bool addIcon(DWORD& error);
  bool removed();
  bool everAdded();
  // On the tray thread: the record takes the current look, and the icon too once it was added.
  void applyLook();
  // On the tray thread: WM_POWERBROADCAST's event.
  void powerEvent(WPARAM event);

  DesktopEvents* events_ = nullptr;
  std::atomic<std::uintptr_t> window_{0};
  std::wstring title_;
  std::atomic<bool> titleSet_{false};
  // Written by the tray thread during set-up, before its message loop runs; only that thread
  // reads it afterwards (the window procedure runs on it).
  UINT taskbarCreated_ = 0;
  // The tray thread's alone: the badged icons, made at first use; the last resume reported.
  HICON lookIcons_[3] = {};
  bool resumeHeard_ = false;  // reported, and no suspend since
  ULONGLONG lastResume_ = 0;
  std::atomic<int> look_{-1};  // a TrayLook, -1 before the first
  // The icon's record and whether it may still be added, for the tray thread and remove() on any
  // other. Recursive: a message sent to the tray window while an add waits on the shell (the
  // uninstaller's 退出) is handled on this thread, inside the add.
  std::recursive_mutex iconMu_;
  NOTIFYICONDATAW data_{};  // complete once recordSet_
  bool recordSet_ = false;
  bool removed_ = false;
  bool everAdded_ = false;  // an add succeeded once: the shell restarting gets the icon back
};

}  // namespace vesk::client
