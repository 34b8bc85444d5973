#include "cmd/client/desktop/windows/procs.h"

#include <shellapi.h>

#include <cstddef>
#include <mutex>
#include <optional>

#include "shell/os/library.h"
#include "shell/utf16.h"

namespace vesk::client::win32 {

// The client's records must be the system's.
static_assert(sizeof(point) == sizeof(POINT) && offsetof(point, Y) == offsetof(POINT, y));
static_assert(sizeof(winMsg) == sizeof(MSG) && offsetof(winMsg, Pt) == offsetof(MSG, pt) &&
              offsetof(winMsg, Time) == offsetof(MSG, time));
static_assert(sizeof(wndClassEx) == sizeof(WNDCLASSEXW) &&
              offsetof(wndClassEx, LpfnWndProc) == offsetof(WNDCLASSEXW, lpfnWndProc) &&
              offsetof(wndClassEx, LpszClassName) == offsetof(WNDCLASSEXW, lpszClassName) &&
              offsetof(wndClassEx, HIconSm) == offsetof(WNDCLASSEXW, hIconSm));
static_assert(sizeof(notifyIconData) == sizeof(NOTIFYICONDATAW) &&
              offsetof(notifyIconData, UCallbackMessage) == offsetof(NOTIFYICONDATAW, uCallbackMessage) &&
              offsetof(notifyIconData, SzTip) == offsetof(NOTIFYICONDATAW, szTip) &&
              offsetof(notifyIconData, UVersion) == offsetof(NOTIFYICONDATAW, uVersion) &&
              offsetof(notifyIconData, GuidItem) == offsetof(NOTIFYICONDATAW, guidItem) &&
              offsetof(notifyIconData, HBalloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));

const procEntry procTable[procCount] = {
    {"RegisterClassExW", "user32.dll"},       {"CreateWindowExW", "user32.dll"},
    {"DefWindowProcW", "user32.dll"},         {"DestroyWindow", "user32.dll"},
    {"PostQuitMessage", "user32.dll"},        {"GetMessageW", "user32.dll"},
    {"TranslateMessage", "user32.dll"},       {"DispatchMessageW", "user32.dll"},
    {"LoadIconW", "user32.dll"},              {"CreatePopupMenu", "user32.dll"},
    {"AppendMenuW", "user32.dll"},            {"TrackPopupMenu", "user32.dll"},
    {"DestroyMenu", "user32.dll"},            {"GetCursorPos", "user32.dll"},
    {"SetForegroundWindow", "user32.dll"},    {"FindWindowW", "user32.dll"},
    {"ShowWindow", "user32.dll"},             {"IsWindow", "user32.dll"},
    {"PostMessageW", "user32.dll"},           {"EnumWindows", "user32.dll"},
    {"GetWindowTextLengthW", "user32.dll"},   {"GetWindowTextW", "user32.dll"},
    {"RegisterWindowMessageW", "user32.dll"}, {"IsWindowVisible", "user32.dll"},
    {"Shell_NotifyIconW", "shell32.dll"},     {"GetModuleHandleW", "kernel32.dll"},
    {"CharLowerBuffW", "user32.dll"},
};

const procEntry hostProcTable[hostProcCount] = {
    {"GetSystemMetrics", "user32.dll"}, {"GetClientRect", "user32.dll"}, {"LoadImageW", "user32.dll"},
    {"LoadCursorW", "user32.dll"},      {"SetTimer", "user32.dll"},      {"KillTimer", "user32.dll"},
    {"CoInitializeEx", "ole32.dll"},
};

namespace {

enum proc : int {
  pRegisterClassExW, pCreateWindowExW, pDefWindowProcW, pDestroyWindow, pPostQuitMessage, pGetMessageW,
  pTranslateMessage, pDispatchMessageW, pLoadIconW, pCreatePopupMenu, pAppendMenuW, pTrackPopupMenu,
  pDestroyMenu, pGetCursorPos, pSetForegroundWindow, pFindWindowW, pShowWindow, pIsWindow, pPostMessageW,
  pEnumWindows, pGetWindowTextLengthW, pGetWindowTextW, pRegisterWindowMessageW, pIsWindowVisible,
  pShell_NotifyIconW, pGetModuleHandleW, pCharLowerBuffW,
  // the web view host's own, after the table's
  pGetSystemMetrics, pGetClientRect, pLoadImageW, pLoadCursorW, pSetTimer, pKillTimer, pCoInitializeEx,
};
static_assert(pCharLowerBuffW + 1 == procCount && pCoInitializeEx + 1 == procCount + hostProcCount);

const procEntry& entryOf(proc p) { return p < procCount ? procTable[p] : hostProcTable[p - procCount]; }

// A system library, loaded from the system folder through the shared loader on first use and kept.
struct lazyLibrary {
  explicit lazyLibrary(const char* name) : fileName(name) {}

  const char* fileName;
  std::once_flag once;
  std::optional<os::loadedLibrary> library;  // empty when it did not load
  DWORD loadError = ERROR_MOD_NOT_FOUND;

  const std::optional<os::loadedLibrary>& get() {
    std::call_once(once, [this] {
      auto opened = os::openLibrary({fileName});
      if (opened) library = *opened;
      else if (opened.error().code) loadError = static_cast<DWORD>(opened.error().code);
    });
    return library;
  }
};

lazyLibrary user32("user32.dll");
lazyLibrary shell32("shell32.dll");
lazyLibrary kernel32("kernel32.dll");
lazyLibrary ole32("ole32.dll");

lazyLibrary& libraryOf(const char* name) {
  if (name[0] == 's') return shell32;
  if (name[0] == 'k') return kernel32;
  if (name[0] == 'o') return ole32;
  return user32;
}

struct lazyProc {
  std::once_flag once;
  void (*address)() = nullptr;
  DWORD error = 0;
};
lazyProc procs[procCount + hostProcCount];

// The procedure's address, or null with the last error set to why it could not be bound.
template <class Fn>
Fn bound(proc p) {
  lazyProc& slot = procs[p];
  std::call_once(slot.once, [&] {
    const procEntry& entry = entryOf(p);
    lazyLibrary& lib = libraryOf(entry.library);
    const std::optional<os::loadedLibrary>& m = lib.get();
    if (!m) {
      slot.error = lib.loadError;
      return;
    }
    if (auto found = os::bindSymbol(*m, entry.name, slot.address); !found)
      slot.error = static_cast<DWORD>(found.error().code);
  });
  if (!slot.address) {
    ::SetLastError(slot.error);
    return nullptr;
  }
  // From the generic function pointer type the loader binds, to the procedure's own.
  return reinterpret_cast<Fn>(slot.address);
}

#define VESK_CALL(p, type, ...)                       \
  do {                                                \
    if (auto fn = bound<type>(p)) return fn(__VA_ARGS__); \
    return {};                                        \
  } while (0)

}  // namespace

ATOM RegisterClassExW(const wndClassEx* wc) {
  VESK_CALL(pRegisterClassExW, ATOM(WINAPI*)(const WNDCLASSEXW*), reinterpret_cast<const WNDCLASSEXW*>(wc));
}

HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  VESK_CALL(pCreateWindowExW,
            HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID),
            exStyle, className, title, style, x, y, width, height, parent, menu, instance, param);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  VESK_CALL(pDefWindowProcW, LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM), window, message, wParam, lParam);
}

BOOL DestroyWindow(HWND window) { VESK_CALL(pDestroyWindow, BOOL(WINAPI*)(HWND), window); }

void PostQuitMessage(int exitCode) {
  if (auto fn = bound<void(WINAPI*)(int)>(pPostQuitMessage)) fn(exitCode);
}

BOOL GetMessageW(winMsg* msg, HWND window, UINT first, UINT last) {
  VESK_CALL(pGetMessageW, BOOL(WINAPI*)(MSG*, HWND, UINT, UINT), reinterpret_cast<MSG*>(msg), window, first,
            last);
}

BOOL TranslateMessage(const winMsg* msg) {
  VESK_CALL(pTranslateMessage, BOOL(WINAPI*)(const MSG*), reinterpret_cast<const MSG*>(msg));
}

LRESULT DispatchMessageW(const winMsg* msg) {
  VESK_CALL(pDispatchMessageW, LRESULT(WINAPI*)(const MSG*), reinterpret_cast<const MSG*>(msg));
}

HICON LoadIconW(HINSTANCE instance, const wchar_t* name) {
  VESK_CALL(pLoadIconW, HICON(WINAPI*)(HINSTANCE, LPCWSTR), instance, name);
}

HMENU CreatePopupMenu() { VESK_CALL(pCreatePopupMenu, HMENU(WINAPI*)()); }

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) {
  VESK_CALL(pAppendMenuW, BOOL(WINAPI*)(HMENU, UINT, UINT_PTR, LPCWSTR), menu, flags, id, text);
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* rect) {
  VESK_CALL(pTrackPopupMenu, BOOL(WINAPI*)(HMENU, UINT, int, int, int, HWND, const RECT*), menu, flags, x, y,
            reserved, window, rect);
}

BOOL DestroyMenu(HMENU menu) { VESK_CALL(pDestroyMenu, BOOL(WINAPI*)(HMENU), menu); }

BOOL GetCursorPos(point* p) {
  VESK_CALL(pGetCursorPos, BOOL(WINAPI*)(POINT*), reinterpret_cast<POINT*>(p));
}

BOOL SetForegroundWindow(HWND window) { VESK_CALL(pSetForegroundWindow, BOOL(WINAPI*)(HWND), window); }

HWND FindWindowW(const wchar_t* className, const wchar_t* title) {
  VESK_CALL(pFindWindowW, HWND(WINAPI*)(LPCWSTR, LPCWSTR), className, title);
}

BOOL ShowWindow(HWND window, int command) { VESK_CALL(pShowWindow, BOOL(WINAPI*)(HWND, int), window, command); }

BOOL IsWindow(HWND window) { VESK_CALL(pIsWindow, BOOL(WINAPI*)(HWND), window); }

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  VESK_CALL(pPostMessageW, BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM), window, message, wParam, lParam);
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
  VESK_CALL(pEnumWindows, BOOL(WINAPI*)(WNDENUMPROC, LPARAM), callback, param);
}

int GetWindowTextLengthW(HWND window) { VESK_CALL(pGetWindowTextLengthW, int(WINAPI*)(HWND), window); }

int GetWindowTextW(HWND window, wchar_t* buffer, int size) {
  VESK_CALL(pGetWindowTextW, int(WINAPI*)(HWND, LPWSTR, int), window, buffer, size);
}

UINT RegisterWindowMessageW(const wchar_t* name) {
  VESK_CALL(pRegisterWindowMessageW, UINT(WINAPI*)(LPCWSTR), name);
}

BOOL IsWindowVisible(HWND window) { VESK_CALL(pIsWindowVisible, BOOL(WINAPI*)(HWND), window); }

BOOL Shell_NotifyIconW(DWORD message, notifyIconData* data) {
  VESK_CALL(pShell_NotifyIconW, BOOL(WINAPI*)(DWORD, NOTIFYICONDATAW*), message,
            reinterpret_cast<NOTIFYICONDATAW*>(data));
}

HMODULE GetModuleHandleW(const wchar_t* name) {
  VESK_CALL(pGetModuleHandleW, HMODULE(WINAPI*)(LPCWSTR), name);
}

DWORD CharLowerBuffW(wchar_t* text, DWORD length) {
  VESK_CALL(pCharLowerBuffW, DWORD(WINAPI*)(LPWSTR, DWORD), text, length);
}

int GetSystemMetrics(int index) { VESK_CALL(pGetSystemMetrics, int(WINAPI*)(int), index); }

BOOL GetClientRect(HWND window, RECT* rect) {
  VESK_CALL(pGetClientRect, BOOL(WINAPI*)(HWND, LPRECT), window, rect);
}

HANDLE LoadImageW(HINSTANCE instance, const wchar_t* name, UINT type, int width, int height, UINT flags) {
  VESK_CALL(pLoadImageW, HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT), instance, name, type, width,
            height, flags);
}

HCURSOR LoadCursorW(HINSTANCE instance, const wchar_t* name) {
  VESK_CALL(pLoadCursorW, HCURSOR(WINAPI*)(HINSTANCE, LPCWSTR), instance, name);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds) {
  VESK_CALL(pSetTimer, UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC), window, id, milliseconds, nullptr);
}

BOOL KillTimer(HWND window, UINT_PTR id) { VESK_CALL(pKillTimer, BOOL(WINAPI*)(HWND, UINT_PTR), window, id); }

HRESULT CoInitializeEx(void* reserved, DWORD model) {
  if (auto fn = bound<HRESULT(WINAPI*)(LPVOID, DWORD)>(pCoInitializeEx)) return fn(reserved, model);
  return HRESULT_FROM_WIN32(::GetLastError());
}

std::string errorText(DWORD code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  wchar_t buf[300];
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 300, nullptr);
  if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return toUTF8(std::wstring(buf, n));
}

}  // namespace vesk::client::win32
