#include "cmd/client/desktop/windows/webview2_window.h"

#include <objbase.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/client/desktop/native_window.h"
#include "cmd/client/desktop/window_placement.h"
#include "cmd/client/desktop/windows/webview2_rest.h"
#include "cmd/client/desktop/windows/webview2_runtime.h"
#include "shell/os/library.h"
#include "shell/os/paths.h"
#include "shell/utf16.h"

namespace vesk::client {

namespace {

constexpr const wchar_t* windowClass = L"VESKClientWebViewWindow";
// How long the engine may take to give its controller before the start counts as failed.
constexpr UINT startBoundMs = 30000;
constexpr UINT_PTR startTimer = 1;

}  // namespace

bool WebView2Window::runtimeAvailable() { return !findWebView2Runtime().empty(); }

void WebView2Window::fitController() {
  if (!controller_) return;
  RECT r{};
  GetClientRect(window_, &r);
  controller_->put_Bounds(r);
}

// Ends the web view with its window, once.
void WebView2Window::closeController() {
  if (controller_ && !controllerClosed_) controller_->Close();
  controllerClosed_ = true;
}

void WebView2Window::moveFocusIn() {
  if (controller_) controller_->MoveFocus(wv2::moveFocusProgrammatic);
}

LRESULT CALLBACK WebView2Window::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The object rides in with the window's creation and is kept in the window's user data.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  return self->handle(window, message, wParam, lParam);
}

LRESULT WebView2Window::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      fitController();
      return 0;
    case WM_MOVE:
      // The engine places its popups (menus, pickers) by the window's place on the screen.
      if (auto* c = liveController()) c->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED: {
      // Moved to a screen of another scale: the size the system suggests keeps it as large to the eye.
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SHOWWINDOW:
      // Sent on this thread whichever thread hid or showed the window, so the engine is called here.
      if (wParam) {
        wakeView(liveController(), view_);
      } else {
        restView(liveController(), view_);
      }
      break;
    case WM_CLOSE:
      // While the tray can bring the window back, closing only hides it.
      if (events_ && events_->closeToTray()) {
        ShowWindow(window, SW_HIDE);
        return 0;
      }
      DestroyWindow(window);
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
        if (stage_ == Stage::starting) stage_ = Stage::failed;  // the engine never answered
        return 0;
      }
      break;
    case WM_DESTROY:
      closeController();
      if (stage_ == Stage::running) {
        PostQuitMessage(0);
      } else if (stage_ == Stage::starting) {
        stage_ = Stage::closedEarly;  // closed by the user while the engine started
      }
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

template <class Interface, const GUID& iid>
HRESULT STDMETHODCALLTYPE WebView2Window::Handler<Interface, iid>::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualGUID(riid, iid) || IsEqualGUID(riid, IID_IUnknown)) {
    *out = static_cast<Interface*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE WebView2Window::ControllerDone::Invoke(HRESULT error, wv2::CoreWebView2Controller* controller) {
  WebView2Window& w = owner;
  if (w.stage_ != Stage::starting) {
    if (controller) controller->Close();
    return S_OK;
  }
  if (FAILED(error) || !controller) {
    w.stage_ = Stage::failed;
    return S_OK;
  }
  controller->AddRef();
  w.controller_ = controller;
  if (FAILED(controller->get_CoreWebView2(&w.view_)) || !w.view_) {
    w.stage_ = Stage::failed;
    return S_OK;
  }
  wv2::CoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(w.view_->get_Settings(&settings)) && settings) {
    // No default context menu and no developer tools (F12 does nothing).
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->Release();
  }
  w.fitController();
  if (IsWindowVisible(w.window_)) {
    controller->put_IsVisible(TRUE);
    controller->MoveFocus(wv2::moveFocusProgrammatic);
  } else {
    // Started in the tray: nothing to paint until the first show.
    controller->put_IsVisible(FALSE);
  }
  w.stage_ = Stage::running;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE WebView2Window::EnvironmentDone::Invoke(HRESULT error,
                                                                  wv2::CoreWebView2Environment* environment) {
  WebView2Window& w = owner;
  if (w.stage_ != Stage::starting) return S_OK;
  if (FAILED(error) || !environment) {
    w.stage_ = Stage::failed;
    return S_OK;
  }
  environment->AddRef();
  w.environment_ = environment;
  if (FAILED(environment->CreateCoreWebView2Controller(w.window_, &w.controllerDone_))) w.stage_ = Stage::failed;
  return S_OK;
}

namespace {

// The primary screen's scale as a DPI (96 is 100 %); 96 where the system cannot tell.
UINT dpiOf(HMONITOR monitor) {
  UINT x = 0, y = 0;
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0) return x;
  return USER_DEFAULT_SCREEN_DPI;
}

ScreenArea areaOf(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

}  // namespace

HWND WebView2Window::makeWindow(const WindowOptions& o) {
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

  // The options' size is at 96 dpi; the program declares itself aware of each screen's scale, so
  // the system leaves the scaling to us. Centred on the primary screen, and kept inside its work
  // area: at 150 % on a 1080-line screen the scaled window is taller than the screen.
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  int dpi = static_cast<int>(dpiOf(primary));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ScreenArea screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}, work;
  if (primary && GetMonitorInfoW(primary, &monitor)) {
    screen = areaOf(monitor.rcMonitor);
    work = areaOf(monitor.rcWork);
  }
  ScreenArea place = placeCentred(screen, work, MulDiv(static_cast<int>(o.width), dpi, USER_DEFAULT_SCREEN_DPI),
                                  MulDiv(static_cast<int>(o.height), dpi, USER_DEFAULT_SCREEN_DPI));
  std::wstring title = toUTF16(o.title);
  return CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW, place.left, place.top, place.width,
                         place.height, nullptr, nullptr, module, this);
}

void WebView2Window::releaseAll() {
  if (view_) view_->Release();
  if (controller_) {
    closeController();
    controller_->Release();
  }
  if (environment_) environment_->Release();
  view_ = nullptr;
  controller_ = nullptr;
  environment_ = nullptr;
}

// Takes our window off the screen after a failed start, without ending the thread's loop; a late
// answer from the engine is let go.
Failure<std::string> WebView2Window::giveUp() {
  stage_ = Stage::givenUp;
  releaseAll();
  if (window_) DestroyWindow(window_);
  window_ = nullptr;
  controllerClosed_ = false;
  return failure("");
}

Result<HWND> WebView2Window::create(const WindowOptions& options, DesktopEvents& events) {
  events_ = &events;
  // A single-threaded apartment on this thread, which also runs the loop.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  std::string library = findWebView2Runtime();
  if (library.empty()) return failure("");
  // The runtime's own folder first for what it depends on, as its loader does.
  auto runtime = os::openLibrary({library}, os::DependencySearch::ownThenStandard);
  if (!runtime) return failure("");
  wv2::CreateEnvironmentFn createEnvironment = nullptr;
  if (!os::bindSymbol(*runtime, wv2::createEnvironmentExport, createEnvironment)) return failure("");

  // From here the window's messages may already tell of a close.
  stage_ = Stage::starting;
  window_ = makeWindow(options);
  if (!window_) return giveUp();
  // Shown, in front and focused before the engine starts, as the user expects of a new window;
  // started in the tray, it stays hidden until the first show.
  if (!options.startHidden) {
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
  }

  std::wstring dataFolder = toUTF16(options.dataFolder);
  SetTimer(window_, startTimer, startBoundMs, nullptr);
  if (FAILED(createEnvironment(true, 0, dataFolder.c_str(), nullptr, &environmentDone_))) return giveUp();
  // The engine answers through this thread's messages, within the bound.
  MSG msg{};
  while (stage_ == Stage::starting) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      stage_ = Stage::failed;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (window_ && stage_ != Stage::closedEarly) KillTimer(window_, startTimer);
  if (stage_ == Stage::closedEarly) {
    releaseAll();
    return window_;  // made, and already closed: run returns at once
  }
  if (stage_ != Stage::running) return giveUp();
  return window_;
}

void WebView2Window::navigate(const std::string& address) {
  if (!view_) return;
  std::wstring uri = toUTF16(address);
  view_->Navigate(uri.c_str());
  // Never shown yet: the page is asked for, then the view rests until the first show.
  if (!IsWindowVisible(window_)) restView(liveController(), view_);
}

void WebView2Window::run() {
  if (stage_ == Stage::closedEarly) return;
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace vesk::client
