// Test helper for the Windows programs under Wine. What it does depends on the name it runs under:
//   nvidia-smi.exe  prints two GPU lines when called with the two expected arguments
//                   (exit status from VESK_FAKE_SMI_EXIT, default 0; VESK_FAKE_SMI_SLEEP
//                   milliseconds of sleep first; VESK_FAKE_SMI_CHILD set: first starts a copy of
//                   itself, without that variable; VESK_FAKE_SMI_FLOOD set: prints GPU lines
//                   until its output is closed); anything else: exit 3
//   rundll32.exe, msedge.exe
//                   append "<name> <raw command line>" to the file VESK_FAKE_RECORD names
//   anything else   a tool with subcommands:
//     window <title> <show|hide|minimize> [<program>]
//                                           a top-level window with that title (and the icon group
//                                           1 of that program as its large and small icon); prints
//                                           its handle, then runs its message loop until killed
//     query <class> <title>                 prints "found=0|1 visible=0|1 iconic=0|1 hwnd=<hex>"
//     info <hwnd>                           prints what the system says of the window with that
//                                           handle (hexadecimal): "found=0|1 hwnd=<hex> visible=0|1
//                                           iconic=0|1 rect=<l> <t> <r> <b> client=<w> <h>
//                                           style=<hex> title=<hex16> class=<hex16>
//                                           focus=<its thread's focus window>
//                                           xwindow=<Wine's X11 window of it, hex>"
//     child <hwnd> <class>                  the same for the first child window of that class,
//                                           its rect in the parent's client coordinates
//     post <class> <message> <wParam> <lParam>
//                                           posts a message to the first window of that class
//     posthwnd <hwnd> <message> <wParam> <lParam>
//                                           posts a message to the window with that handle
//     resize <hwnd> <width> <height>        sets the window's whole size, keeping its position
//     move <hwnd> <x> <y>                   moves the window, keeping its size
//     dpi                                   prints "system=<dpi> primary=<dpi> maxtrack=<w> <h>
//                                           work=<l> <t> <r> <b>"
//                                           (the largest window the system allows) as a program
//                                           aware of each screen's scale sees them
//     taskbar accept|refuse <file> [<ms>]   a taskbar of the test's own: the window the system's
//                                           notify-icon calls go to ("Shell_TrayWnd"), which
//                                           accepts or refuses every add (after <ms> of delay)
//                                           and appends "add|modify|delete <hwnd> <id> yes|no"
//                                           and below it "look tip=<hex16> icon=<w>x<h>:<hash>"
//                                           per call to <file>, from the call as Wine's shell32
//                                           sends it (the owner window and the id lead its data,
//                                           the tip at its fixed place, the icon's bits after the
//                                           record; "-" for either when the call carries none);
//                                           prints its handle, then runs until killed
//     broadcast <registered message name>   posts a registered message to all top-level windows
//     notify modify|delete <hwnd> <id>      asks the notification area to change (nothing) or
//                                           remove that window's icon; exits 0 when the icon was there
//     run <folder> [NAME=VALUE | NAME=]... -- <command line>
//                                           starts the command line in that folder with those
//                                           variables set (or removed), waits, exits with its status
// Titles and class names are hexadecimal UTF-16 units ("-" for none), so any text survives the
// trip through the Unix command line.
#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::wstring fromHex(const std::wstring& hex) {
  std::wstring out;
  if (hex == L"-") return out;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4)
    out.push_back(static_cast<wchar_t>(std::wcstoul(hex.substr(i, 4).c_str(), nullptr, 16)));
  return out;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring envVar(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

std::wstring baseName() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  size_t slash = p.find_last_of(L"\\/");
  std::wstring b = slash == std::wstring::npos ? p : p.substr(slash + 1);
  CharLowerBuffW(b.data(), static_cast<DWORD>(b.size()));
  return b;
}

int fakeNvidiaSmi(const std::vector<std::wstring>& args) {
  if (args.size() != 3 || args[1] != L"--query-gpu=index,name,memory.total,memory.used,utilization.gpu,temperature.gpu" ||
      args[2] != L"--format=csv,noheader,nounits")
    return 3;
  if (!envVar(L"VESK_FAKE_SMI_CHILD").empty()) {
    // Started at once, before anything else: it must still end with the tool.
    SetEnvironmentVariableW(L"VESK_FAKE_SMI_CHILD", nullptr);
    std::wstring cmd = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 4;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (!envVar(L"VESK_FAKE_SMI_FLOOD").empty()) {
    while (std::fputs("0, GPU A, 32768, 1024, 17, 45\r\n", stdout) >= 0) {
    }
    return 0;
  }
  std::wstring pause = envVar(L"VESK_FAKE_SMI_SLEEP");
  if (!pause.empty()) Sleep(static_cast<DWORD>(_wtoi(pause.c_str())));
  std::fputs("0, GPU A, 32768, 1024, 17, 45\r\n1, GPU B, 16384, 0, 0, 31\r\n", stdout);
  std::fflush(stdout);
  std::wstring code = envVar(L"VESK_FAKE_SMI_EXIT");
  return code.empty() ? 0 : _wtoi(code.c_str());
}

bool appendLine(const std::wstring& file, const std::string& text) {
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string line = text + "\n";
  DWORD done = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(h);
  return true;
}

int fakeRecorder(const std::wstring& name) {
  std::wstring file = envVar(L"VESK_FAKE_RECORD");
  if (file.empty()) return 0;
  return appendLine(file, utf8(name + L" " + GetCommandLineW())) ? 0 : 1;
}

LRESULT CALLBACK plainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

unsigned long long handleValue(HWND w) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)); }

// A top-level window of a class of this program's own, not shown.
HWND topWindow(const wchar_t* cls, WNDPROC proc, const std::wstring& title, DWORD style, RECT r) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  RegisterClassExW(&wc);
  return CreateWindowExW(0, cls, title.c_str(), style, r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr,
                         nullptr, wc.hInstance, nullptr);
}

// Prints the window's handle for the test, then serves its messages until killed.
int announceAndServe(HWND w) {
  std::printf("hwnd=%llx\n", handleValue(w));
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

int window(const std::wstring& title, const std::wstring& how, const std::wstring& iconFrom) {
  HWND w = topWindow(L"VESKTestWindow", plainProc, title, WS_OVERLAPPEDWINDOW, RECT{10, 10, 310, 210});
  if (!w) return 1;
  if (!iconFrom.empty()) {
    HMODULE exe = LoadLibraryExW(iconFrom.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    for (auto [which, size] : {std::pair{ICON_BIG, SM_CXICON}, std::pair{ICON_SMALL, SM_CXSMICON}}) {
      int px = GetSystemMetrics(size);
      SendMessageW(w, WM_SETICON, which,
                   reinterpret_cast<LPARAM>(LoadImageW(exe, MAKEINTRESOURCEW(1), IMAGE_ICON, px, px, 0)));
    }
  }
  if (how == L"show") ShowWindow(w, SW_SHOW);
  if (how == L"minimize") ShowWindow(w, SW_SHOWMINIMIZED);
  return announceAndServe(w);
}

const wchar_t* orNull(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

HWND handleArg(const std::wstring& hex) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::wcstoull(hex.c_str(), nullptr, 16)));
}

std::string toHex16(const std::wstring& s) {
  std::string out;
  char buf[8];
  for (wchar_t c : s) {
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out.empty() ? "-" : out;
}

int query(const std::wstring& cls, const std::wstring& title) {
  HWND w = FindWindowW(orNull(cls), orNull(title));
  std::printf("found=%d visible=%d iconic=%d hwnd=%llx\n", w != nullptr, w && IsWindowVisible(w) ? 1 : 0,
              w && IsIconic(w) ? 1 : 0, handleValue(w));
  return 0;
}

// rect is in screen coordinates, or in `parent`'s client coordinates when one is given.
int info(HWND w, HWND parent = nullptr) {
  if (!w || !IsWindow(w)) {
    std::printf("found=0\n");
    return 0;
  }
  RECT r{}, c{};
  GetWindowRect(w, &r);
  if (parent) MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  GetClientRect(w, &c);
  wchar_t title[512] = {}, cls[256] = {};
  SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(title), SMTO_ABORTIFHUNG, 5000, nullptr);
  GetClassNameW(w, cls, 256);
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gui);
  std::printf(
      "found=1 hwnd=%llx visible=%d iconic=%d rect=%ld %ld %ld %ld client=%ld %ld style=%lx title=%s class=%s "
      "focus=%llx xwindow=%llx\n",
      handleValue(w), IsWindowVisible(w) ? 1 : 0, IsIconic(w) ? 1 : 0, r.left, r.top, r.right, r.bottom,
      c.right - c.left, c.bottom - c.top, static_cast<unsigned long>(GetWindowLongPtrW(w, GWL_STYLE)),
      toHex16(title).c_str(), toHex16(cls).c_str(), handleValue(gui.hwndFocus),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(GetPropW(w, L"__wine_x11_whole_window"))));
  return 0;
}

struct Taskbar {
  std::wstring record;
  bool accept = true;
  DWORD addDelay = 0;
  std::set<std::pair<LONG, UINT>> icons;
};
Taskbar taskbar;

// Wine's record of a notify-icon call: owner, id, flags, callback message, then the tip (128
// units); after the rest of the fixed part, the icon's width, height, planes and bits per pixel
// lead its bitmaps.
constexpr size_t kTipAt = 16, kTipUnits = 128, kIconAt = 944, kBitsAt = 960;

std::string tipOf(const COPYDATASTRUCT* cds) {
  if (cds->cbData < kTipAt + kTipUnits * 2) return "-";
  std::wstring tip;
  for (size_t i = 0; i < kTipUnits; i++) {
    wchar_t c = 0;
    std::memcpy(&c, static_cast<const char*>(cds->lpData) + kTipAt + 2 * i, 2);
    if (c == 0) break;
    tip.push_back(c);
  }
  return toHex16(tip);
}

// The icon's size and an FNV-1a hash of its bitmaps: the same look gives the same line.
std::string iconOf(const COPYDATASTRUCT* cds) {
  if (cds->cbData <= kBitsAt) return "-";
  const auto* data = static_cast<const unsigned char*>(cds->lpData);
  UINT width = 0, height = 0;
  std::memcpy(&width, data + kIconAt, sizeof width);
  std::memcpy(&height, data + kIconAt + 4, sizeof height);
  unsigned long long hash = 1469598103934665603ull;
  for (size_t i = kBitsAt; i < cds->cbData; i++) hash = (hash ^ data[i]) * 1099511628211ull;
  char out[64];
  std::snprintf(out, sizeof out, "%ux%u:%016llx", width, height, hash);
  return out;
}

LRESULT CALLBACK taskbarProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m != WM_COPYDATA) return DefWindowProcW(w, m, wp, lp);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (!cds || cds->cbData < sizeof(LONG) + sizeof(UINT)) return FALSE;
  LONG owner = 0;
  UINT id = 0;
  std::memcpy(&owner, cds->lpData, sizeof owner);
  std::memcpy(&id, static_cast<const char*>(cds->lpData) + sizeof owner, sizeof id);
  std::pair<LONG, UINT> icon{owner, id};
  const char* name = "other";
  bool ok = false;
  switch (cds->dwData) {
    case NIM_ADD:
      name = "add";
      if (taskbar.addDelay) Sleep(taskbar.addDelay);
      ok = taskbar.accept && taskbar.icons.insert(icon).second;
      break;
    case NIM_MODIFY:
      name = "modify";
      ok = taskbar.icons.count(icon) > 0;
      break;
    case NIM_DELETE:
      name = "delete";
      ok = taskbar.icons.erase(icon) > 0;
      break;
  }
  char line[96];
  std::snprintf(line, sizeof line, "%s %lx %u %s", name, static_cast<unsigned long>(owner), id, ok ? "yes" : "no");
  // Both lines in one write: a reader never sees a call without its look.
  appendLine(taskbar.record, std::string(line) + "\nlook tip=" + tipOf(cds) + " icon=" + iconOf(cds));
  return ok;
}

int runTaskbar(const std::vector<std::wstring>& args) {
  taskbar.accept = args[2] == L"accept";
  taskbar.record = args[3];
  if (args.size() == 5) taskbar.addDelay = std::wcstoul(args[4].c_str(), nullptr, 10);
  HWND w = topWindow(L"Shell_TrayWnd", taskbarProc, L"", WS_POPUP, RECT{});
  if (!w) return 1;
  return announceAndServe(w);
}

int dpi() {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  UINT x = 0, y = 0;
  GetDpiForMonitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), MDT_EFFECTIVE_DPI, &x, &y);
  MONITORINFO m{};
  m.cbSize = sizeof m;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &m);
  std::printf("system=%u primary=%u maxtrack=%d %d work=%ld %ld %ld %ld\n", GetDpiForSystem(), x,
              GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK), m.rcWork.left, m.rcWork.top,
              m.rcWork.right, m.rcWork.bottom);
  return 0;
}

int post(const std::wstring& cls, UINT message, WPARAM wp, LPARAM lp) {
  HWND w = FindWindowW(orNull(cls), nullptr);
  if (!w) return 1;
  return PostMessageW(w, message, wp, lp) ? 0 : 2;
}

int run(const std::vector<std::wstring>& args) {
  std::wstring raw = GetCommandLineW();
  size_t split = raw.find(L" -- ");
  if (split == std::wstring::npos || args.size() < 3) return 90;
  std::wstring cmd = raw.substr(split + 4);
  for (size_t i = 3; i < args.size() && args[i] != L"--"; ++i) {
    size_t eq = args[i].find(L'=');
    if (eq == std::wstring::npos) continue;
    std::wstring name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
  }
  // The child ends with this helper: the test kills the helper, the job takes the child down.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
  lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, args[2].c_str(), &si,
                      &pi))
    return 91;
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 92;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  std::wstring self = baseName();
  if (self == L"nvidia-smi.exe") return fakeNvidiaSmi(args);
  if (self == L"rundll32.exe" || self == L"msedge.exe") return fakeRecorder(self);

  std::wstring cmd = args.size() > 1 ? args[1] : L"";
  if (cmd == L"window" && (args.size() == 4 || args.size() == 5))
    return window(fromHex(args[2]), args[3], args.size() == 5 ? args[4] : L"");
  if (cmd == L"query" && args.size() == 4) return query(fromHex(args[2]), fromHex(args[3]));
  if (cmd == L"post" && args.size() == 6)
    return post(fromHex(args[2]), std::wcstoul(args[3].c_str(), nullptr, 0), std::wcstoull(args[4].c_str(), nullptr, 0),
                static_cast<LPARAM>(std::wcstoll(args[5].c_str(), nullptr, 0)));
  if (cmd == L"info" && args.size() == 3) return info(handleArg(args[2]));
  if (cmd == L"child" && args.size() == 4) {
    HWND parent = handleArg(args[2]);
    return info(FindWindowExW(parent, nullptr, fromHex(args[3]).c_str(), nullptr), parent);
  }
  if (cmd == L"posthwnd" && args.size() == 6)
    return PostMessageW(handleArg(args[2]), std::wcstoul(args[3].c_str(), nullptr, 0),
                        std::wcstoull(args[4].c_str(), nullptr, 0),
                        static_cast<LPARAM>(std::wcstoll(args[5].c_str(), nullptr, 0)))
               ? 0
               : 2;
  if (cmd == L"resize" && args.size() == 5)
    return SetWindowPos(handleArg(args[2]), nullptr, 0, 0, _wtoi(args[3].c_str()), _wtoi(args[4].c_str()),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 2;
  if (cmd == L"move" && args.size() == 5)
    return SetWindowPos(handleArg(args[2]), nullptr, _wtoi(args[3].c_str()), _wtoi(args[4].c_str()), 0, 0,
                        SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 2;
  if (cmd == L"dpi" && args.size() == 2) return dpi();
  if (cmd == L"taskbar" && (args.size() == 4 || args.size() == 5) && (args[2] == L"accept" || args[2] == L"refuse"))
    return runTaskbar(args);
  if (cmd == L"broadcast" && args.size() == 3) {
    UINT m = RegisterWindowMessageW(args[2].c_str());
    return m && PostMessageW(HWND_BROADCAST, m, 0, 0) ? 0 : 1;
  }
  if (cmd == L"notify" && args.size() == 5 && (args[2] == L"modify" || args[2] == L"delete")) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = handleArg(args[3]);
    d.uID = std::wcstoul(args[4].c_str(), nullptr, 0);
    return Shell_NotifyIconW(args[2] == L"modify" ? NIM_MODIFY : NIM_DELETE, &d) ? 0 : 1;
  }
  if (cmd == L"run") return run(args);
  std::fputs("usage: see helper.cpp\n", stderr);
  return 64;
}
