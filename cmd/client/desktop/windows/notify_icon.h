// What the Windows tray thread shares with the window control.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vesk::client {

// The tray window's title as UTF-16, null until the tray thread has converted it; published
// once and never changed.
extern std::atomic<const std::wstring*> trayTitle;
// The tray's own hidden window, 0 until it exists. The title search passes over it: it bears
// the searched title but never shows the UI.
extern std::atomic<std::uintptr_t> trayHwnd;

}  // namespace vesk::client
