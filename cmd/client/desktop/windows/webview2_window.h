// The client's native window on Windows: our own overlapped window with a WebView2 controller
// filling its client area, written against the runtime directly. The runtime is found as
// webview2_runtime.h says and loaded at run time; everything runs on the main thread.
#pragma once

#include <windows.h>

#include <string>

#include "cmd/client/desktop/desktop.h"
#include "cmd/client/desktop/windows/webview2_com.h"
#include "shell/result.h"

namespace vesk::client {

class WebView2Window {
 public:
  // A usable runtime is installed.
  static bool runtimeAvailable();

  // The window with its web view, shown unless started in the tray: its handle. Fails (and leaves
  // no window of ours on screen) when the engine cannot start, with no text: the log's fallback
  // line says it alone. Closed by the user while the engine starts, it counts as made.
  Result<HWND> create(const WindowOptions& options, DesktopEvents& events);
  void navigate(const std::string& address);
  // The window's message loop, until the window is destroyed.
  void run();

 private:
  // A completion handler the engine calls back; it lives as long as its window, and its reference
  // count is kept for the engine's sake only.
  template <class Interface, const GUID& iid>
  struct Handler : Interface {
    explicit Handler(WebView2Window& w) : owner(w) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    WebView2Window& owner;
  };
  struct EnvironmentDone : Handler<wv2::EnvironmentCompletedHandler, wv2::iidEnvironmentCompletedHandler> {
    using Handler::Handler;
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, wv2::CoreWebView2Environment* environment) override;
  };
  struct ControllerDone : Handler<wv2::ControllerCompletedHandler, wv2::iidControllerCompletedHandler> {
    using Handler::Handler;
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, wv2::CoreWebView2Controller* controller) override;
  };

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND makeWindow(const WindowOptions& o);
  void fitController();
  // The controller while it serves (not yet closed), else null.
  wv2::CoreWebView2Controller* liveController() const { return controllerClosed_ ? nullptr : controller_; }
  void closeController();
  void moveFocusIn();
  void releaseAll();
  Failure<std::string> giveUp();

  // How far the start has come. The engine answers while it is starting; an answer at any other
  // stage comes late and is let go.
  enum class Stage {
    idle,
    starting,     // the window is made; the engine has not answered yet
    running,      // made in full: its destruction ends the loop
    failed,       // the engine failed, or never answered within the bound
    closedEarly,  // the user closed the window while the engine started: run returns at once
    givenUp,      // a failed start taken off the screen
  };

  EnvironmentDone environmentDone_{*this};
  ControllerDone controllerDone_{*this};
  DesktopEvents* events_ = nullptr;
  HWND window_ = nullptr;
  Stage stage_ = Stage::idle;
  bool controllerClosed_ = false;
  wv2::CoreWebView2Environment* environment_ = nullptr;
  wv2::CoreWebView2Controller* controller_ = nullptr;
  wv2::CoreWebView2* view_ = nullptr;
};

}  // namespace vesk::client
