// The client's own declarations of the Win32 records and values that its tray and window code
// pass to the system. Plain fixed-width types, so the layout can be checked on any 64-bit
// build; the Windows files also check them against the system headers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/client/desktop/tray.h"
#include "shell/utf16.h"

namespace vesk::client {

// A window, icon, module or menu handle: a pointer-sized unsigned word.
using win32Handle = std::uintptr_t;

// POINT
struct point {
  std::int32_t X;
  std::int32_t Y;
};

// MSG
struct winMsg {
  win32Handle Hwnd;
  std::uint32_t Message;
  std::uintptr_t WParam;
  std::uintptr_t LParam;
  std::uint32_t Time;
  point Pt;
  std::uint32_t LPrivate;
};

// WNDCLASSEXW
struct wndClassEx {
  std::uint32_t CbSize;
  std::uint32_t Style;
  std::uintptr_t LpfnWndProc;
  std::int32_t CbClsExtra;
  std::int32_t CbWndExtra;
  win32Handle HInstance;
  win32Handle HIcon;
  win32Handle HCursor;
  win32Handle HbrBackground;
  const char16_t* LpszMenuName;
  const char16_t* LpszClassName;
  win32Handle HIconSm;
};

// GUID
struct guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// NOTIFYICONDATAW in full, through the item GUID and the balloon icon.
struct notifyIconData {
  std::uint32_t CbSize;
  win32Handle HWnd;
  std::uint32_t UID;
  std::uint32_t UFlags;
  std::uint32_t UCallbackMessage;
  win32Handle HIcon;
  char16_t SzTip[128];
  std::uint32_t DwState;
  std::uint32_t DwStateMask;
  char16_t SzInfo[256];
  std::uint32_t UVersion;  // a union with uTimeout
  char16_t SzInfoTitle[64];
  std::uint32_t DwInfoFlags;
  guid GuidItem;
  win32Handle HBalloonIcon;
};

// The sizes and offsets of 64-bit Windows.
static_assert(sizeof(void*) != 8 || sizeof(point) == 8);
static_assert(sizeof(void*) != 8 || (sizeof(winMsg) == 48 && offsetof(winMsg, Pt) == 36));
static_assert(sizeof(void*) != 8 || (sizeof(wndClassEx) == 80 && offsetof(wndClassEx, HInstance) == 24 &&
                                     offsetof(wndClassEx, HIconSm) == 72));
static_assert(sizeof(guid) == 16);
static_assert(sizeof(void*) != 8 ||
              (sizeof(notifyIconData) == 976 && offsetof(notifyIconData, HIcon) == 32 &&
               offsetof(notifyIconData, SzTip) == 40 && offsetof(notifyIconData, SzInfo) == 304 &&
               offsetof(notifyIconData, UVersion) == 816 && offsetof(notifyIconData, GuidItem) == 952 &&
               offsetof(notifyIconData, HBalloonIcon) == 968));

// Window messages and the values the tray passes (WM_NULL, NIM_ADD, SW_HIDE, ...).
namespace win32v {
inline constexpr std::uint32_t wmNull = 0x0000;
inline constexpr std::uint32_t wmDestroy = 0x0002;
inline constexpr std::uint32_t wmClose = 0x0010;
inline constexpr std::uint32_t wmCommand = 0x0111;
inline constexpr std::uint32_t wmLButtonUp = 0x0202;
inline constexpr std::uint32_t wmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t wmRButtonUp = 0x0205;
inline constexpr std::uint32_t nimAdd = 0;
inline constexpr std::uint32_t nimDelete = 2;
inline constexpr std::uint32_t nifMessage = 1, nifIcon = 2, nifTip = 4;
inline constexpr std::uint32_t mfString = 0;
inline constexpr std::uint32_t tpmRightButton = 0x0002, tpmReturnCmd = 0x0100;
inline constexpr int swHide = 0, swShow = 5, swRestore = 9;
inline constexpr std::uintptr_t idiApplication = 32512;
}  // namespace win32v

// The icon's callback message (WM_APP + 1).
inline constexpr std::uint32_t trayCallbackMessage = 0x8001;

inline constexpr const char* trayClassNameText = "VESKClientTrayWindow";

// Copies text, with its terminating zero, into a fixed UTF-16 field: as many units as fit,
// from the field's start; the units after them keep what they held. A text holding a zero
// character cannot be converted, and nothing is copied.
template <std::size_t N>
void copyUTF16(char16_t (&field)[N], const std::string& text) {
  if (text.find('\0') != std::string::npos) return;
  std::u16string units = toUTF16u(text);
  units.push_back(u'\0');
  std::copy_n(units.begin(), std::min(N, units.size()), field);
}

// The one notify-icon record of the client, for the tray window and its icon.
inline notifyIconData trayDataFor(win32Handle window, win32Handle icon) {
  notifyIconData d{};
  d.CbSize = sizeof(notifyIconData);
  d.HWnd = window;
  d.UID = 1;
  d.UFlags = win32v::nifMessage | win32v::nifIcon | win32v::nifTip;
  d.UCallbackMessage = trayCallbackMessage;
  d.HIcon = icon;
  copyUTF16(d.SzTip, trayTipText);
  return d;
}

}  // namespace vesk::client
