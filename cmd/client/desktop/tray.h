// The tray as every desktop shows it: the menu, its texts and commands, the add attempts and how
// their outcome is reported. The backends only put these on the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk::client {

inline constexpr std::int32_t menuOpenID = 1001;
inline constexpr std::int32_t menuHideID = 1002;
inline constexpr std::int32_t menuExitID = 1003;

// One menu entry; a null label is the separator.
struct trayMenuItem {
  std::int32_t id;
  const char* label;
};
inline constexpr trayMenuItem trayMenuItems[] = {
    {menuOpenID, "打开客户端"}, {menuHideID, "隐藏窗口"}, {1, nullptr}, {menuExitID, "退出"}};

inline constexpr const char* trayTitleText = "VESK Client Shell";
inline constexpr const char* trayTipText = "VESK Client Shell · 双击打开";

// The icon is offered this many times, this far apart, before the tray gives up.
inline constexpr int trayAddAttempts = 6;
inline constexpr std::chrono::milliseconds trayAddPause{700};

// The menu entry of that id, nullptr for none.
const trayMenuItem* findTrayMenuItem(std::int32_t id);

// Runs a menu command; "退出" ends the process at once with status 0, nothing shut down.
void handleTrayCommand(std::int32_t id);

// The icon is up (again): ready, no error; the first time also the log line.
void trayIconAdded(bool first);
// Every attempt failed: "notify result=<result> err=<text>" for the status route, a log line.
void trayAddFailed(int result, const std::string& text);
// A set-up step before the attempts failed: `what` and the text for the status route, the
// log line `logFormat` with the text.
void traySetupFailed(const std::string& what, const char* logFormat, const std::string& text);

// What each backend provides.
namespace trayos {
// Starts the tray's thread (or nothing where there is no tray) and returns at once.
void start();
// Takes the icon away before the process ends, where the system would otherwise keep it.
void removeIcon();
}  // namespace trayos

}  // namespace vesk::client
