// What the client kernel needs from a desktop: the tray, the native window, the operating
// system's side of the window control, and the values they share. Each OS has its backend
// (desktop/linux/, desktop/windows/, or desktop/none.cpp), chosen in CMake by target OS.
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

// Keeps the UI address in uiURL, starts the tray thread and returns at once.
void startTray(const std::string& address);

enum class NativeOutcome {
  NoWindow,  // the path logged why; start-up falls back to the browser
  Closed,    // the window ran and is gone; start-up returns
};

// On the main thread: creates the window, stores nativeHwnd, calls startTray, loads the page
// and runs the window's loop until the window is destroyed.
NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& uiURL);

// The operating system's side of the window control.
namespace windowos {
bool isWindow(std::uintptr_t window);
bool isVisible(std::uintptr_t window);
void hide(std::uintptr_t window);
// Restore, show and bring to the front; the system may refuse any of them.
void showAndRaise(std::uintptr_t window);
// The UI window found by its title when no native handle is stored, 0 when none.
std::uintptr_t findByTitle();
}  // namespace windowos

}  // namespace vesk::client
