// The tray as every desktop shows it: the menu, its texts and command ids, and the add attempts.
// The desktops only put these on the screen; what a command does is the client's
// (window_control).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::client {

inline constexpr std::int32_t menuOpenID = 1001;
inline constexpr std::int32_t menuHideID = 1002;
inline constexpr std::int32_t menuExitID = 1003;

// One menu entry; a null label is the separator.
struct TrayMenuItem {
  std::int32_t id;
  const char* label;
};
inline constexpr TrayMenuItem trayMenuItems[] = {
    {menuOpenID, "打开客户端"}, {menuHideID, "隐藏窗口"}, {1, nullptr}, {menuExitID, "退出"}};

inline constexpr const char* trayTitleText = "VESK Client Shell";
inline constexpr const char* trayTipText = "VESK Client Shell · 双击打开";

// What the icon says of the presence session. A first connect still under way shows as
// notConnected: only a session the client held and is trying to get back is reconnecting.
enum class TrayLook { connected, reconnecting, notConnected };

inline constexpr const char* trayTipConnected = "VESK Client Shell · 已连接 · 双击打开";
inline constexpr const char* trayTipReconnecting = "VESK Client Shell · 正在重连 · 双击打开";
inline constexpr const char* trayTipNotConnected = "VESK Client Shell · 未连接 · 双击打开";

// The tool tip of a look; trayTipText before the client has set one.
const char* trayTipFor(std::optional<TrayLook> look);

// The icon is offered this many times, this far apart, before the tray gives up.
inline constexpr int trayAddAttempts = 6;
inline constexpr std::chrono::milliseconds trayAddPause{700};

// The menu entry of that id, nullptr for none.
const TrayMenuItem* findTrayMenuItem(std::int32_t id);

}  // namespace vesk::client
