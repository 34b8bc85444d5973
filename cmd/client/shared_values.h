// Process-wide values that the tray, the native window and the window control share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk::client {

// A text that one thread publishes and others read whole.
struct lockedText {
  std::string get() const;
  void set(std::string value);

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// True once the tray icon has been added; never set back.
extern std::atomic<bool> trayReady;
// The last tray set-up failure, "" when none.
extern lockedText trayError;
// The UI address handed to startTray, "" until then.
extern lockedText uiURL;
// The native window's handle, 0 while there is none.
extern std::atomic<std::uintptr_t> nativeHwnd;

}  // namespace vesk::client
