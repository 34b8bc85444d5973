// The web view host on Windows: our own overlapped window with a WebView2 controller filling its
// client area, written against the runtime directly. The runtime is the newest version folder
// under one of the two fixed folders, loaded at run time; everything runs on the main thread.
#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/client/desktop/native_window.h"
#include "cmd/client/desktop/windows/webview2_com.h"
#include "shell/os/library.h"
#include "shell/os/paths.h"
#include "shell/utf16.h"

namespace vesk::client {

namespace {

// The fixed runtime folders: drive C: and these names, no environment or registry lookup.
const char* const runtimeFolders[] = {
    "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application",
    "C:\\Program Files\\Microsoft\\EdgeWebView\\Application",
};
constexpr const char* runtimeLibrary = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr const wchar_t* windowClass = L"VESKClientWebViewWindow";
// How long the engine may take to give its controller before the start counts as failed.
constexpr UINT startBoundMs = 30000;
constexpr UINT_PTR startTimer = 1;

bool webview2Available() {
  for (const char* folder : runtimeFolders)
    if (os::isDirectory(folder)) return true;
  return false;
}

// "120.0.2210.91" as numbers; empty for a name that is not a version.
std::vector<unsigned long> versionOf(const std::wstring& name) {
  std::vector<unsigned long> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t dot = name.find(L'.', i);
    std::wstring part = name.substr(i, dot == std::wstring::npos ? std::wstring::npos : dot - i);
    if (part.empty() || part.size() > 9 || part.find_first_not_of(L"0123456789") != std::wstring::npos) return {};
    parts.push_back(std::wcstoul(part.c_str(), nullptr, 10));
    if (dot == std::wstring::npos) break;
    i = dot + 1;
  }
  return parts;
}

// The runtime library of the newest version folder that holds one, in the first runtime folder
// that has any; "" when none does.
std::string findRuntimeLibrary() {
  for (const char* root : runtimeFolders) {
    std::string best;
    std::vector<unsigned long> bestVersion;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((toUTF16(root) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      std::vector<unsigned long> version = versionOf(found.cFileName);
      if (version.empty()) continue;
      std::string library = os::joinPath(os::joinPath(root, toUTF8(found.cFileName)), runtimeLibrary);
      if (!os::exists(library) || os::isDirectory(library)) continue;
      if (best.empty() || std::lexicographical_compare(bestVersion.begin(), bestVersion.end(), version.begin(),
                                                       version.end())) {
        best = library;
        bestVersion = version;
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    if (!best.empty()) return best;
  }
  return {};
}

// One window with its web view. Lives as long as the process.
struct hostWindow {
  HWND window = nullptr;
  bool autoFocus = true;
  bool running = false;  // created in full: its destruction ends the loop
  bool settled = false;  // the engine answered (with a controller or a failure)
  bool failed = false;
  bool closed = false;   // the user closed the window while the engine started
  bool controllerClosed = false;
  wv2::coreWebView2Environment* environment = nullptr;
  wv2::coreWebView2Controller* controller = nullptr;
  wv2::coreWebView2* view = nullptr;
  bool debug = false;
};

hostWindow host;
// Set once a start has been given up: a late answer from the engine is let go.
bool abandoned = false;

void fitController() {
  if (!host.controller) return;
  RECT r{};
  GetClientRect(host.window, &r);
  host.controller->put_Bounds(r);
}

// Ends the web view with its window, once.
void closeController() {
  if (host.controller && !host.controllerClosed) host.controller->Close();
  host.controllerClosed = true;
}

void moveFocusIn() {
  if (host.autoFocus && host.controller) host.controller->MoveFocus(wv2::moveFocusProgrammatic);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      fitController();
      return 0;
    case WM_ACTIVATE: {
      // The default handling gives the focus to this window; the web view takes it after that.
      LRESULT result = DefWindowProcW(window, message, wParam, lParam);
      if (LOWORD(wParam) != WA_INACTIVE) moveFocusIn();
      return result;
    }
    case WM_SETFOCUS:
      // Also when the focus comes back without an activation (a restore from minimized).
      moveFocusIn();
      return 0;
    case WM_TIMER:
      if (wParam == startTimer) {
        KillTimer(window, startTimer);
        if (!host.settled) host.failed = host.settled = true;  // the engine never answered
        return 0;
      }
      break;
    case WM_DESTROY:
      closeController();
      if (host.running) {
        PostQuitMessage(0);
      } else if (!host.settled) {
        host.closed = host.settled = true;  // closed by the user while the engine started
      }
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The completion handlers live in static storage: reference counts are kept for the caller's
// sake, but nothing is freed.
template <class Interface, const GUID& iid>
struct staticHandler : Interface {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, iid) || IsEqualGUID(riid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

void fail() {
  host.failed = true;
  host.settled = true;
}

struct controllerDone : staticHandler<wv2::controllerCompletedHandler, wv2::iidControllerCompletedHandler> {
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, wv2::coreWebView2Controller* controller) override {
    if (abandoned) {
      if (controller) controller->Close();
      return S_OK;
    }
    if (FAILED(error) || !controller) {
      fail();
      return S_OK;
    }
    controller->AddRef();
    host.controller = controller;
    if (FAILED(controller->get_CoreWebView2(&host.view)) || !host.view) {
      fail();
      return S_OK;
    }
    wv2::coreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(host.view->get_Settings(&settings)) && settings) {
      // Without debug: no default context menu and no developer tools (F12 does nothing).
      settings->put_AreDefaultContextMenusEnabled(host.debug ? TRUE : FALSE);
      settings->put_AreDevToolsEnabled(host.debug ? TRUE : FALSE);
      settings->Release();
    }
    fitController();
    controller->put_IsVisible(TRUE);
    if (host.autoFocus) controller->MoveFocus(wv2::moveFocusProgrammatic);
    host.settled = true;
    return S_OK;
  }
} controllerHandler;

struct environmentDone : staticHandler<wv2::environmentCompletedHandler, wv2::iidEnvironmentCompletedHandler> {
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, wv2::coreWebView2Environment* environment) override {
    if (abandoned) return S_OK;
    if (FAILED(error) || !environment) {
      fail();
      return S_OK;
    }
    environment->AddRef();
    host.environment = environment;
    if (FAILED(environment->CreateCoreWebView2Controller(host.window, &controllerHandler))) fail();
    return S_OK;
  }
} environmentHandler;

HWND makeWindow(const webviewOptions& o) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  const wchar_t* icon = MAKEINTRESOURCEW(o.iconID);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &windowProc;
  wc.hInstance = module;
  wc.hIcon = static_cast<HICON>(
      LoadImageW(module, icon, IMAGE_ICON, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  wc.hIconSm = static_cast<HICON>(
      LoadImageW(module, icon, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = windowClass;
  if (RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;

  int width = static_cast<int>(o.width), height = static_cast<int>(o.height);
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (o.centre) {
    x = centredOrigin(GetSystemMetrics(SM_CXSCREEN), width);
    y = centredOrigin(GetSystemMetrics(SM_CYSCREEN), height);
  }
  std::wstring title = toUTF16(o.title);
  HWND parent = reinterpret_cast<HWND>(o.parent);
  return CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height, parent, nullptr,
                         module, nullptr);
}

void releaseAll() {
  if (host.view) host.view->Release();
  if (host.controller) {
    closeController();
    host.controller->Release();
  }
  if (host.environment) host.environment->Release();
  host.view = nullptr;
  host.controller = nullptr;
  host.environment = nullptr;
}

// Takes our window off the screen after a failed start, without ending the thread's loop; a late
// answer from the engine is let go.
void* giveUp() {
  abandoned = true;
  releaseAll();
  if (host.window) DestroyWindow(host.window);
  host = hostWindow{};
  return nullptr;
}

void* create(const webviewOptions& options) {
  // A single-threaded apartment on this thread, which also runs the loop.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  std::string library = findRuntimeLibrary();
  if (library.empty()) return nullptr;
  // The runtime's own folder first for what it depends on, as its loader does.
  auto runtime = os::openLibrary({library}, os::dependencySearch::ownThenStandard);
  if (!runtime) return nullptr;
  wv2::createEnvironmentFn createEnvironment = nullptr;
  if (!os::bindSymbol(*runtime, wv2::createEnvironmentExport, createEnvironment)) return nullptr;

  host.debug = options.debug;
  host.autoFocus = options.autoFocus;
  host.window = makeWindow(options);
  if (!host.window) return giveUp();
  // Shown, in front and focused before the engine starts, as the user expects of a new window.
  ShowWindow(host.window, SW_SHOW);
  SetForegroundWindow(host.window);

  std::wstring dataFolder = toUTF16(options.dataFolder);
  SetTimer(host.window, startTimer, startBoundMs, nullptr);
  if (FAILED(createEnvironment(true, 0, dataFolder.c_str(), nullptr, &environmentHandler))) return giveUp();
  // The engine answers through this thread's messages, within the bound.
  MSG msg{};
  while (!host.settled) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      fail();
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (host.window && !host.closed) KillTimer(host.window, startTimer);
  if (host.closed) {
    abandoned = true;
    releaseAll();
    return &host;  // made, and already closed: run returns at once
  }
  if (host.failed) return giveUp();
  host.running = true;
  return &host;
}

std::uintptr_t windowHandle(void* view) {
  return reinterpret_cast<std::uintptr_t>(static_cast<hostWindow*>(view)->window);
}

void navigate(void* view, const std::string& address) {
  auto* h = static_cast<hostWindow*>(view);
  if (!h->view) return;
  std::wstring uri = toUTF16(address);
  h->view->Navigate(uri.c_str());
}

void run(void* view) {
  if (static_cast<hostWindow*>(view)->closed) return;
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

const webviewHost webview2Host{webview2Available, create, windowHandle, navigate, run};

}  // namespace

const webviewHost& desktopWebviewHost() { return webview2Host; }

}  // namespace vesk::client
