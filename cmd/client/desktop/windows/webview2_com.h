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
// {00f206a7-9d17-4605-91f6-4e8e4de192e3}
inline constexpr GUID kTrySuspendCompletedHandlerIid = {
    0x00f206a7, 0x9d17, 0x4605, {0x91, 0xf6, 0x4e, 0x8e, 0x4d, 0xe1, 0x92, 0xe3}};
// ICoreWebView2_3 {a0d6df20-3b92-416d-aa0c-437a9c727857}
inline constexpr GUID kCoreWebView2_3Iid = {
    0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
// ICoreWebView2_19 {6921f954-79b0-437f-a997-c85811897c68}
inline constexpr GUID kCoreWebView2_19Iid = {
    0x6921f954, 0x79b0, 0x437f, {0xa9, 0x97, 0xc8, 0x58, 0x11, 0x89, 0x7c, 0x68}};

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler: implemented by the host.
struct EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, CoreWebView2Environment* environment) = 0;  // 3
};

// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler: implemented by the host.
struct ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, CoreWebView2Controller* controller) = 0;  // 3
};

// ICoreWebView2TrySuspendCompletedHandler: implemented by the host.
struct TrySuspendCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, BOOL isSuccessful) = 0;  // 3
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

// ICoreWebView2 {76eceacb-0462-4d94-ac83-423a6793775e}, all 58 of its methods: the later versions
// add theirs after them.
struct CoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(CoreWebView2Settings** settings) = 0;           // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                                 // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                                   // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                          // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(void* handler, void* token) = 0;      // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(INT64 token) = 0;                  // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void* handler, void* token) = 0;          // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(INT64 token) = 0;                      // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void* handler, void* token) = 0;           // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(INT64 token) = 0;                       // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void* handler, void* token) = 0;          // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(INT64 token) = 0;                      // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(void* handler, void* token) = 0;     // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(INT64 token) = 0;                 // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void* handler, void* token) = 0;   // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(INT64 token) = 0;               // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void* handler, void* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(INT64 token) = 0;              // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void* handler, void* token) = 0;     // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(INT64 token) = 0;                 // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void* handler, void* token) = 0;     // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(INT64 token) = 0;                 // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(void* handler, void* token) = 0;           // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(INT64 token) = 0;                       // 26
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, void* handler) = 0;  // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                  // 28
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, void* handler) = 0;                        // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, void* stream, void* handler) = 0;             // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                            // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                                  // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;                                // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(void* handler, void* token) = 0;                  // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(INT64 token) = 0;                              // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR json, void* handler) = 0;  // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;                        // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) = 0;                              // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) = 0;                           // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                                // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                             // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR name, void** receiver) = 0;  // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                  // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(void* handler, void* token) = 0;      // 44
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(INT64 token) = 0;                  // 45
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(void* handler, void* token) = 0;    // 46
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(INT64 token) = 0;                // 47
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;                        // 48
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, void* object) = 0;       // 49
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;                // 50
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                                    // 51
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(void* handler, void* token) = 0;  // 52
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(INT64 token) = 0;              // 53
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) = 0;                        // 54
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(void* handler, void* token) = 0;    // 55
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(INT64 token) = 0;                // 56
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;     // 57
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;  // 58
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(void* handler, void* token) = 0;    // 59
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(INT64 token) = 0;                // 60
};

// ICoreWebView2_2 {9e8f0cf8-e670-4b5e-b2bc-73e061e3184c}
struct CoreWebView2_2 : CoreWebView2 {
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(void* handler, void* token) = 0;  // 61
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(INT64 token) = 0;              // 62
  virtual HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(void* request) = 0;                // 63
  virtual HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(void* handler, void* token) = 0;             // 64
  virtual HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(INT64 token) = 0;                         // 65
  virtual HRESULT STDMETHODCALLTYPE get_CookieManager(void** manager) = 0;                            // 66
  virtual HRESULT STDMETHODCALLTYPE get_Environment(void** environment) = 0;                          // 67
};

// ICoreWebView2_3 (kCoreWebView2_3Iid): suspending a hidden view.
struct CoreWebView2_3 : CoreWebView2_2 {
  virtual HRESULT STDMETHODCALLTYPE TrySuspend(TrySuspendCompletedHandler* handler) = 0;  // 68
  virtual HRESULT STDMETHODCALLTYPE Resume() = 0;                                         // 69
  virtual HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* suspended) = 0;                 // 70
  virtual HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR host, LPCWSTR folder,
                                                                      int kind) = 0;  // 71
  virtual HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR host) = 0;  // 72
};

// The methods of ICoreWebView2_4 to ICoreWebView2_18 in their order, each version's after the one
// before; the host asks for none of these interfaces.
struct CoreWebView2_4To18 : CoreWebView2_3 {
  // ICoreWebView2_4
  virtual HRESULT STDMETHODCALLTYPE add_FrameCreated(void* handler, void* token) = 0;      // 73
  virtual HRESULT STDMETHODCALLTYPE remove_FrameCreated(INT64 token) = 0;                  // 74
  virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(void* handler, void* token) = 0;  // 75
  virtual HRESULT STDMETHODCALLTYPE remove_DownloadStarting(INT64 token) = 0;              // 76
  // ICoreWebView2_5
  virtual HRESULT STDMETHODCALLTYPE add_ClientCertificateRequested(void* handler, void* token) = 0;  // 77
  virtual HRESULT STDMETHODCALLTYPE remove_ClientCertificateRequested(INT64 token) = 0;              // 78
  // ICoreWebView2_6
  virtual HRESULT STDMETHODCALLTYPE OpenTaskManagerWindow() = 0;  // 79
  // ICoreWebView2_7
  virtual HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR path, void* settings, void* handler) = 0;  // 80
  // ICoreWebView2_8
  virtual HRESULT STDMETHODCALLTYPE add_IsMutedChanged(void* handler, void* token) = 0;                 // 81
  virtual HRESULT STDMETHODCALLTYPE remove_IsMutedChanged(INT64 token) = 0;                             // 82
  virtual HRESULT STDMETHODCALLTYPE get_IsMuted(BOOL* value) = 0;                                       // 83
  virtual HRESULT STDMETHODCALLTYPE put_IsMuted(BOOL value) = 0;                                        // 84
  virtual HRESULT STDMETHODCALLTYPE add_IsDocumentPlayingAudioChanged(void* handler, void* token) = 0;  // 85
  virtual HRESULT STDMETHODCALLTYPE remove_IsDocumentPlayingAudioChanged(INT64 token) = 0;              // 86
  virtual HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL* value) = 0;                        // 87
  // ICoreWebView2_9
  virtual HRESULT STDMETHODCALLTYPE add_IsDefaultDownloadDialogOpenChanged(void* handler, void* token) = 0;  // 88
  virtual HRESULT STDMETHODCALLTYPE remove_IsDefaultDownloadDialogOpenChanged(INT64 token) = 0;              // 89
  virtual HRESULT STDMETHODCALLTYPE get_IsDefaultDownloadDialogOpen(BOOL* value) = 0;                        // 90
  virtual HRESULT STDMETHODCALLTYPE OpenDefaultDownloadDialog() = 0;                                         // 91
  virtual HRESULT STDMETHODCALLTYPE CloseDefaultDownloadDialog() = 0;                                        // 92
  virtual HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogCornerAlignment(int* value) = 0;                // 93
  virtual HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogCornerAlignment(int value) = 0;                 // 94
  virtual HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogMargin(POINT* value) = 0;                       // 95
  virtual HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogMargin(POINT value) = 0;                        // 96
  // ICoreWebView2_10
  virtual HRESULT STDMETHODCALLTYPE add_BasicAuthenticationRequested(void* handler, void* token) = 0;  // 97
  virtual HRESULT STDMETHODCALLTYPE remove_BasicAuthenticationRequested(INT64 token) = 0;              // 98
  // ICoreWebView2_11
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethodForSession(LPCWSTR session, LPCWSTR method,
                                                                         LPCWSTR json, void* handler) = 0;  // 99
  virtual HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(void* handler, void* token) = 0;               // 100
  virtual HRESULT STDMETHODCALLTYPE remove_ContextMenuRequested(INT64 token) = 0;                           // 101
  // ICoreWebView2_12
  virtual HRESULT STDMETHODCALLTYPE add_StatusBarTextChanged(void* handler, void* token) = 0;  // 102
  virtual HRESULT STDMETHODCALLTYPE remove_StatusBarTextChanged(INT64 token) = 0;              // 103
  virtual HRESULT STDMETHODCALLTYPE get_StatusBarText(LPWSTR* value) = 0;                      // 104
  // ICoreWebView2_13
  virtual HRESULT STDMETHODCALLTYPE get_Profile(void** profile) = 0;  // 105
  // ICoreWebView2_14
  virtual HRESULT STDMETHODCALLTYPE add_ServerCertificateErrorDetected(void* handler, void* token) = 0;  // 106
  virtual HRESULT STDMETHODCALLTYPE remove_ServerCertificateErrorDetected(INT64 token) = 0;              // 107
  virtual HRESULT STDMETHODCALLTYPE ClearServerCertificateErrorActions(void* handler) = 0;               // 108
  // ICoreWebView2_15
  virtual HRESULT STDMETHODCALLTYPE add_FaviconChanged(void* handler, void* token) = 0;  // 109
  virtual HRESULT STDMETHODCALLTYPE remove_FaviconChanged(INT64 token) = 0;              // 110
  virtual HRESULT STDMETHODCALLTYPE get_FaviconUri(LPWSTR* uri) = 0;                     // 111
  virtual HRESULT STDMETHODCALLTYPE GetFavicon(int format, void* handler) = 0;           // 112
  // ICoreWebView2_16
  virtual HRESULT STDMETHODCALLTYPE Print(void* settings, void* handler) = 0;             // 113
  virtual HRESULT STDMETHODCALLTYPE ShowPrintUI(int kind) = 0;                            // 114
  virtual HRESULT STDMETHODCALLTYPE PrintToPdfStream(void* settings, void* handler) = 0;  // 115
  // ICoreWebView2_17
  virtual HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(void* buffer, int access, LPCWSTR json) = 0;  // 116
  // ICoreWebView2_18
  virtual HRESULT STDMETHODCALLTYPE add_LaunchingExternalUriScheme(void* handler, void* token) = 0;  // 117
  virtual HRESULT STDMETHODCALLTYPE remove_LaunchingExternalUriScheme(INT64 token) = 0;              // 118
};

// COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL
inline constexpr int kMemoryTargetNormal = 0;
inline constexpr int kMemoryTargetLow = 1;

// ICoreWebView2_19 (kCoreWebView2_19Iid): how much memory the view should keep.
struct CoreWebView2_19 : CoreWebView2_4To18 {
  virtual HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(int* level) = 0;  // 119
  virtual HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(int level) = 0;   // 120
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
