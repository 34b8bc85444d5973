// The few WebView2 COM interfaces the host uses, declared here: no WebView2 SDK reaches this build.
// Each interface lists its methods in vtable order after IUnknown's three, up to the last one the
// host calls; a method the host never calls keeps its slot with a loose signature. Slot numbers
// below count IUnknown's QueryInterface as 0.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace vesk::client::wv2 {

struct CoreWebView2;
struct CoreWebView2Controller;
struct CoreWebView2Environment;

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr GUID iidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr GUID iidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler: implemented by the host.
struct EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, CoreWebView2Environment* environment) = 0;  // 3
};

// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler: implemented by the host.
struct ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, CoreWebView2Controller* controller) = 0;  // 3
};

// ICoreWebView2Environment {b96d755e-0319-4e92-a296-23436f46a1fc}
struct CoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ControllerCompletedHandler* handler) = 0;  // 3
};

// ICoreWebView2Settings {e562e4f0-d7fa-43ac-8d71-c05150499f00}
struct CoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;                  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;             // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;              // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;    // 14
};

// ICoreWebView2 {76eceacb-0462-4d94-ac83-423a6793775e}
struct CoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(CoreWebView2Settings** settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                        // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                          // 5
};

// COREWEBVIEW2_MOVE_FOCUS_REASON
inline constexpr int moveFocusProgrammatic = 0;

// ICoreWebView2Controller {4d00c0d1-9434-4eb6-8078-8697a560334f}
struct CoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                         // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                            // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                             // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;                      // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;                       // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void* handler, void* token) = 0;   // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64 token) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;  // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;                               // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void* handler, void* token) = 0;  // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64 token) = 0;              // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void* handler, void* token) = 0;            // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64 token) = 0;                        // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void* handler, void* token) = 0;           // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64 token) = 0;                       // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void* handler, void* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64 token) = 0;              // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                         // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                          // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                    // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(CoreWebView2** webView) = 0;               // 25
};

// The runtime library's export that creates an environment (what the SDK's loader calls):
// (check for a running instance, runtime kind (0: the installed runtime), user data folder,
// environment options or null, completion handler).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool, int, LPCWSTR, IUnknown*,
                                                        EnvironmentCompletedHandler*);
inline constexpr const char* createEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace vesk::client::wv2
