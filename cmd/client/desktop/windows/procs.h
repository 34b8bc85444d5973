// The client's Win32 procedure table: the 27 procedures of user32.dll, shell32.dll and kernel32.dll
// that the tray and the window control call, and the few more of the web view host, all bound by
// name at first use. A library is loaded from the system folder by the shared run-time loader
// (shell/os/library.h) on the first call of any of its procedures, and each procedure is looked
// up once, on its own first call, and kept. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "cmd/client/desktop/windows/records.h"

namespace vesk::client::win32 {

// The table in declaration order, for the tests and the log.
struct procEntry {
  const char* name;
  const char* library;
};
inline constexpr int procCount = 27;
extern const procEntry procTable[procCount];
// The web view host's own calls beyond the table (it also uses the table's window calls).
inline constexpr int hostProcCount = 7;
extern const procEntry hostProcTable[hostProcCount];

// One wrapper per entry, with the procedure's own signature. A procedure that cannot be bound
// acts as a failed call: it returns 0 with the last error ERROR_PROC_NOT_FOUND (or the loader's).
ATOM RegisterClassExW(const wndClassEx* wc);
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL DestroyWindow(HWND window);
void PostQuitMessage(int exitCode);
BOOL GetMessageW(winMsg* msg, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const winMsg* msg);
LRESULT DispatchMessageW(const winMsg* msg);
HICON LoadIconW(HINSTANCE instance, const wchar_t* name);
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* rect);
BOOL DestroyMenu(HMENU menu);
BOOL GetCursorPos(point* p);
BOOL SetForegroundWindow(HWND window);
HWND FindWindowW(const wchar_t* className, const wchar_t* title);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindow(HWND window);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);
int GetWindowTextLengthW(HWND window);
int GetWindowTextW(HWND window, wchar_t* buffer, int size);
UINT RegisterWindowMessageW(const wchar_t* name);
BOOL IsWindowVisible(HWND window);
BOOL Shell_NotifyIconW(DWORD message, notifyIconData* data);
HMODULE GetModuleHandleW(const wchar_t* name);
DWORD CharLowerBuffW(wchar_t* text, DWORD length);

int GetSystemMetrics(int index);
BOOL GetClientRect(HWND window, RECT* rect);
HANDLE LoadImageW(HINSTANCE instance, const wchar_t* name, UINT type, int width, int height, UINT flags);
HCURSOR LoadCursorW(HINSTANCE instance, const wchar_t* name);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds);
BOOL KillTimer(HWND window, UINT_PTR id);
// An unbound CoInitializeEx fails with the loader's error as an HRESULT.
HRESULT CoInitializeEx(void* reserved, DWORD model);

// The system's text for a last-error code: in US English where the system has one, else in
// its own language, without trailing CR/LF; "winapi error #N" where it has none.
std::string errorText(DWORD code);

}  // namespace vesk::client::win32
