// The notification-area icon: a thread of its own with a hidden window, the icon's record, the
// context menu and a classic message loop.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "cmd/client/desktop/desktop.h"

namespace vesk::client {

class NotifyIcon {
 public:
  // Starts the tray thread and returns at once; `events` outlives the icon.
  void start(DesktopEvents& events);
  // Takes the icon away, where the shell would otherwise keep showing it until the mouse passes.
  void remove();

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

  DesktopEvents* events_ = nullptr;
  std::atomic<std::uintptr_t> window_{0};
  std::wstring title_;
  std::atomic<bool> titleSet_{false};
  // Written by the tray thread during set-up, before its message loop runs; only that thread
  // reads them afterwards (the window procedure runs on it), and remove() at the very end.
  UINT taskbarCreated_ = 0;
  NOTIFYICONDATAW data_{};
};

}  // namespace vesk::client
