// Stand-in WebView2 runtime for the Windows tests: built as EmbeddedBrowserWebView.dll and placed
// at <runtime folder>\<version>\EBWebView\x64\ in the test's Wine prefix. It declares the COM
// interfaces on its own, from Microsoft's WebView2 IDL, so that a wrong slot in the client's
// declarations ends up as a wrong line in the record instead of agreeing with itself.
//
// Every call the client makes is appended, one line each, to the UTF-8 file that
// VESK_WEBVIEW2_RECORD names (a Windows path). Slots the client has no business calling still
// sit in their places: they answer E_NOTIMPL and record "unexpected <interface>::<slot> <name>".
// Event registrations (add_X / remove_X) are accepted everywhere and recorded as "add X" /
// "remove X".
//
// An older runtime on demand: VESK_WEBVIEW2_NEWEST=<n> makes the view answer QueryInterface only
// for ICoreWebView2 versions up to n (default: all it has, up to 19).
//
// Failure on demand: VESK_WEBVIEW2_FAIL, or else the first word of a file vesk-fail.txt beside
// this DLL, chooses one of
//   entry        the exported entry point itself returns a failure
//   environment  the environment completion handler gets a failure and no environment
//   controller   the controller completion handler gets a failure and no controller
//
// The exported entry point (the one the WebView2 loader calls in the runtime's DLL):
//   HRESULT CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType,
//       PCWSTR userDataFolder, IUnknown* environmentOptions,
//       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
// Completion handlers are invoked later, from the calling thread's message loop, as the real
// runtime does.
//
// Slots implemented here (0-2 are IUnknown's QueryInterface, AddRef, Release everywhere; the
// object behind each family answers QueryInterface for every version listed, since each version
// only appends slots):
//
// | interface                                                  | IID                                  | slot | method                                |
// |------------------------------------------------------------|--------------------------------------|------|---------------------------------------|
// | ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler | 4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d |  3   | Invoke(HRESULT, ICoreWebView2Environment*)      (called) |
// | ICoreWebView2CreateCoreWebView2ControllerCompletedHandler  | 6c4819f3-c9b7-4260-8127-c9f5bde7f68c |  3   | Invoke(HRESULT, ICoreWebView2Controller*)       (called) |
// | ICoreWebView2Environment                                   | b96d755e-0319-4e92-a296-23436f46a1fc |  3   | CreateCoreWebView2Controller(HWND, handler) |
// |                                                            |                                      |  5   | get_BrowserVersionString(LPWSTR*)     |
// |                                                            |                                      | 6, 7 | add_/remove_NewBrowserVersionAvailable |
// | ICoreWebView2Environment2                                  | 41f3632b-5ef4-404f-ad82-2d606c5a9a21 |  8   | (CreateWebResourceRequest: unexpected) |
// | ICoreWebView2Environment3                                  | 80a22ae3-be7c-4ce2-afe1-5a50056cdeeb | 9-10 | (unexpected)                          |
// | ICoreWebView2Environment4                                  | 20944379-6dcf-41d6-a0a0-abc0fc50de0d | 11   | (unexpected)                          |
// | ICoreWebView2Controller                                    | 4d00c0d1-9434-4eb6-8078-8697a560334f |  3   | get_IsVisible(BOOL*)                  |
// |                                                            |                                      |  4   | put_IsVisible(BOOL)                   |
// |                                                            |                                      |  5   | get_Bounds(RECT*)                     |
// |                                                            |                                      |  6   | put_Bounds(RECT)                      |
// |                                                            |                                      |  7   | get_ZoomFactor(double*)               |
// |                                                            |                                      |  8   | put_ZoomFactor(double)                |
// |                                                            |                                      |  11  | SetBoundsAndZoomFactor(RECT, double)  |
// |                                                            |                                      |  12  | MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) |
// |                                                            |                                      |  21  | get_ParentWindow(HWND*)               |
// |                                                            |                                      |  22  | put_ParentWindow(HWND)                |
// |                                                            |                                      |  23  | NotifyParentWindowPositionChanged()   |
// |                                                            |                                      |  24  | Close()                               |
// |                                                            |                                      |  25  | get_CoreWebView2(ICoreWebView2**)     |
// |                                                            |                                      | 9-10, 13-20 | add_/remove_ ZoomFactorChanged, MoveFocusRequested, GotFocus, LostFocus, AcceleratorKeyPressed |
// | ICoreWebView2Controller2                                   | c979903e-d4ca-4228-92eb-47ee3fa96eab | 26   | get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) |
// |                                                            |                                      | 27   | put_DefaultBackgroundColor(COREWEBVIEW2_COLOR)  |
// | ICoreWebView2Controller3                                   | f9614724-5d2b-41dc-aef7-73d62b51543b | 28-35| (unexpected, but add_/remove_RasterizationScaleChanged 32-33) |
// | ICoreWebView2                                              | 76eceacb-0462-4d94-ac83-423a6793775e |  3   | get_Settings(ICoreWebView2Settings**) |
// |                                                            |                                      |  4   | get_Source(LPWSTR*)                   |
// |                                                            |                                      |  5   | Navigate(LPCWSTR)                     |
// |                                                            |                                      |  6   | NavigateToString(LPCWSTR)             |
// |                                                            |                                      |  31  | Reload()                              |
// |                                                            |                                      |  43  | Stop()                                |
// |                                                            |                                      |  48  | get_DocumentTitle(LPWSTR*)            |
// |                                                            |                                      |  51  | OpenDevToolsWindow()                  |
// |                                                            |                                      | every add_/remove_ (7-26, 34-35, 44-47, 52-53, 55-56, 59-60) | event registrations |
// | ICoreWebView2_2 / _4 / _5                                  | 9e8f0cf8-e670-4b5e-b2bc-73e061e3184c / 20d02d59-6df2-42dc-bd06-f98a694b1302 / bedb11b8-d63c-11eb-b8bc-0242ac130003 | 61-67, 73-78 | add_/remove_ only (61-62, 64-65, 73-78) |
// | ICoreWebView2_3                                            | a0d6df20-3b92-416d-aa0c-437a9c727857 |  68  | TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) |
// |                                                            |                                      |  69  | Resume()                              |
// |                                                            |                                      |  70  | get_IsSuspended(BOOL*)                |
// | ICoreWebView2_6 to _18 (not answered; slots in place)      |                                      | 79-118 | add_/remove_ only                   |
// | ICoreWebView2_19                                           | 6921f954-79b0-437f-a997-c85811897c68 | 119  | get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL*) |
// |                                                            |                                      | 120  | put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL) |
// | ICoreWebView2TrySuspendCompletedHandler                    | 00f206a7-9d17-4605-91f6-4e8e4de192e3 |  3   | Invoke(HRESULT, BOOL isSuccessful)    (called) |
// | ICoreWebView2Settings                                      | e562e4f0-d7fa-43ac-8d71-c05150499f00 | 3/4  | get_/put_IsScriptEnabled              |
// |                                                            |                                      | 5/6  | get_/put_IsWebMessageEnabled          |
// |                                                            |                                      | 7/8  | get_/put_AreDefaultScriptDialogsEnabled |
// |                                                            |                                      | 9/10 | get_/put_IsStatusBarEnabled           |
// |                                                            |                                      | 11/12| get_/put_AreDevToolsEnabled           |
// |                                                            |                                      | 13/14| get_/put_AreDefaultContextMenusEnabled |
// |                                                            |                                      | 15/16| get_/put_AreHostObjectsAllowed        |
// |                                                            |                                      | 17/18| get_/put_IsZoomControlEnabled         |
// |                                                            |                                      | 19/20| get_/put_IsBuiltInErrorPageEnabled    |
// | ICoreWebView2Settings2                                     | ee9a0f68-f46c-4e32-ac23-ef8cac224d2a | 21/22| get_/put_UserAgent                    |
// | ICoreWebView2Settings3                                     | fdb5ab74-af33-4854-84f0-0a631deb5eba | 23/24| get_/put_AreBrowserAcceleratorKeysEnabled |
// | ICoreWebView2Settings4                                     | cb56846c-4168-4d53-b04f-03b6d6796ff2 | 25/26| get_/put_IsPasswordAutosaveEnabled    |
// |                                                            |                                      | 27/28| get_/put_IsGeneralAutofillEnabled     |
// | ICoreWebView2Settings5                                     | 183e7052-1d03-43a0-ab99-98e043b66b39 | 29/30| get_/put_IsPinchZoomEnabled           |
//
// The full slot lists are the k*Slots arrays below; every method is found by its name there.
//
// Record lines: "runtime <dll path>", "environment folder=<user data folder>",
// "controller parent=<hwnd hex>", "visible 0|1", "bounds <left> <top> <right> <bottom>",
// "zoom <factor>", "focus programmatic|next|previous", "parent <hwnd hex>", "parent moved",
// "background <a> <r> <g> <b>", "settings <name> 0|1", "settings useragent <text>",
// "navigate <url>", "navigate to string of <n> characters", "reload", "stop", "devtools opened",
// "suspend", "suspend refused: visible" (as the runtime, only a view whose controller is not
// visible can be suspended; becoming visible resumes it), "resume", "memory target normal|low",
// "close", "close again", "close (last release)", "get <property>", "add <event>",
// "remove <event>", "environment entry fails", "environment fails", "controller fails",
// "no interface <family> <iid>", "unexpected <interface>::<slot> <name>".
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace {

// --- record -------------------------------------------------------------------------------

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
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

void record(const std::string& line) {
  std::wstring file = envVar(L"VESK_WEBVIEW2_RECORD");
  if (file.empty()) return;
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  CloseHandle(h);
}

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

std::string guidText(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

HMODULE selfModule() {
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&selfModule), &m);
  return m;
}

std::wstring selfPath() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(selfModule(), path, MAX_PATH);
  return std::wstring(path, n);
}

std::wstring folderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The chosen failure, from the environment or from a file beside this DLL (so that two runtime
// folders can behave differently in one test).
std::string failMode() {
  std::wstring mode = envVar(L"VESK_WEBVIEW2_FAIL");
  if (mode.empty()) {
    HANDLE h = CreateFileW((folderOf(selfPath()) + L"\\vesk-fail.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    char buf[64] = {};
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
    CloseHandle(h);
    std::string text(buf, got);
    size_t end = text.find_first_of(" \r\n\t");
    return text.substr(0, end);
  }
  return utf8(mode);
}

LPWSTR taskString(std::wstring_view s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  s.copy(out, s.size());
  out[s.size()] = L'\0';
  return out;
}

// --- interface families: the slots of each, by name, newest version last -------------------

constexpr const char* kEnvironmentSlots[] = {
    "QueryInterface", "AddRef", "Release",
    // ICoreWebView2Environment
    "CreateCoreWebView2Controller", "CreateWebResourceResponse", "get_BrowserVersionString",
    "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable",
    // ICoreWebView2Environment2
    "CreateWebResourceRequest",
    // ICoreWebView2Environment3
    "CreateCoreWebView2CompositionController", "CreateCoreWebView2PointerInfo",
    // ICoreWebView2Environment4
    "GetProviderForHwnd",
};

constexpr const char* kControllerSlots[] = {
    "QueryInterface", "AddRef", "Release",
    // ICoreWebView2Controller
    "get_IsVisible", "put_IsVisible", "get_Bounds", "put_Bounds", "get_ZoomFactor", "put_ZoomFactor",
    "add_ZoomFactorChanged", "remove_ZoomFactorChanged", "SetBoundsAndZoomFactor", "MoveFocus",
    "add_MoveFocusRequested", "remove_MoveFocusRequested", "add_GotFocus", "remove_GotFocus", "add_LostFocus",
    "remove_LostFocus", "add_AcceleratorKeyPressed", "remove_AcceleratorKeyPressed", "get_ParentWindow",
    "put_ParentWindow", "NotifyParentWindowPositionChanged", "Close", "get_CoreWebView2",
    // ICoreWebView2Controller2
    "get_DefaultBackgroundColor", "put_DefaultBackgroundColor",
    // ICoreWebView2Controller3
    "get_RasterizationScale", "put_RasterizationScale", "get_ShouldDetectMonitorScaleChanges",
    "put_ShouldDetectMonitorScaleChanges", "add_RasterizationScaleChanged", "remove_RasterizationScaleChanged",
    "get_BoundsMode", "put_BoundsMode",
};

constexpr const char* kWebViewSlots[] = {
    "QueryInterface", "AddRef", "Release",
    // ICoreWebView2
    "get_Settings", "get_Source", "Navigate", "NavigateToString", "add_NavigationStarting",
    "remove_NavigationStarting", "add_ContentLoading", "remove_ContentLoading", "add_SourceChanged",
    "remove_SourceChanged", "add_HistoryChanged", "remove_HistoryChanged", "add_NavigationCompleted",
    "remove_NavigationCompleted", "add_FrameNavigationStarting", "remove_FrameNavigationStarting",
    "add_FrameNavigationCompleted", "remove_FrameNavigationCompleted", "add_ScriptDialogOpening",
    "remove_ScriptDialogOpening", "add_PermissionRequested", "remove_PermissionRequested", "add_ProcessFailed",
    "remove_ProcessFailed", "AddScriptToExecuteOnDocumentCreated", "RemoveScriptToExecuteOnDocumentCreated",
    "ExecuteScript", "CapturePreview", "Reload", "PostWebMessageAsJson", "PostWebMessageAsString",
    "add_WebMessageReceived", "remove_WebMessageReceived", "CallDevToolsProtocolMethod", "get_BrowserProcessId",
    "get_CanGoBack", "get_CanGoForward", "GoBack", "GoForward", "GetDevToolsProtocolEventReceiver", "Stop",
    "add_NewWindowRequested", "remove_NewWindowRequested", "add_DocumentTitleChanged",
    "remove_DocumentTitleChanged", "get_DocumentTitle", "AddHostObjectToScript", "RemoveHostObjectFromScript",
    "OpenDevToolsWindow", "add_ContainsFullScreenElementChanged", "remove_ContainsFullScreenElementChanged",
    "get_ContainsFullScreenElement", "add_WebResourceRequested", "remove_WebResourceRequested",
    "AddWebResourceRequestedFilter", "RemoveWebResourceRequestedFilter", "add_WindowCloseRequested",
    "remove_WindowCloseRequested",
    // ICoreWebView2_2
    "add_WebResourceResponseReceived", "remove_WebResourceResponseReceived", "NavigateWithWebResourceRequest",
    "add_DOMContentLoaded", "remove_DOMContentLoaded", "get_CookieManager", "get_Environment",
    // ICoreWebView2_3
    "TrySuspend", "Resume", "get_IsSuspended", "SetVirtualHostNameToFolderMapping",
    "ClearVirtualHostNameToFolderMapping",
    // ICoreWebView2_4
    "add_FrameCreated", "remove_FrameCreated", "add_DownloadStarting", "remove_DownloadStarting",
    // ICoreWebView2_5
    "add_ClientCertificateRequested", "remove_ClientCertificateRequested",
    // ICoreWebView2_6
    "OpenTaskManagerWindow",
    // ICoreWebView2_7
    "PrintToPdf",
    // ICoreWebView2_8
    "add_IsMutedChanged", "remove_IsMutedChanged", "get_IsMuted", "put_IsMuted", "add_IsDocumentPlayingAudioChanged",
    "remove_IsDocumentPlayingAudioChanged", "get_IsDocumentPlayingAudio",
    // ICoreWebView2_9
    "add_IsDefaultDownloadDialogOpenChanged", "remove_IsDefaultDownloadDialogOpenChanged",
    "get_IsDefaultDownloadDialogOpen", "OpenDefaultDownloadDialog", "CloseDefaultDownloadDialog",
    "get_DefaultDownloadDialogCornerAlignment", "put_DefaultDownloadDialogCornerAlignment",
    "get_DefaultDownloadDialogMargin", "put_DefaultDownloadDialogMargin",
    // ICoreWebView2_10
    "add_BasicAuthenticationRequested", "remove_BasicAuthenticationRequested",
    // ICoreWebView2_11
    "CallDevToolsProtocolMethodForSession", "add_ContextMenuRequested", "remove_ContextMenuRequested",
    // ICoreWebView2_12
    "add_StatusBarTextChanged", "remove_StatusBarTextChanged", "get_StatusBarText",
    // ICoreWebView2_13
    "get_Profile",
    // ICoreWebView2_14
    "add_ServerCertificateErrorDetected", "remove_ServerCertificateErrorDetected",
    "ClearServerCertificateErrorActions",
    // ICoreWebView2_15
    "add_FaviconChanged", "remove_FaviconChanged", "get_FaviconUri", "GetFavicon",
    // ICoreWebView2_16
    "Print", "ShowPrintUI", "PrintToPdfStream",
    // ICoreWebView2_17
    "PostSharedBufferToScript",
    // ICoreWebView2_18
    "add_LaunchingExternalUriScheme", "remove_LaunchingExternalUriScheme",
    // ICoreWebView2_19
    "get_MemoryUsageTargetLevel", "put_MemoryUsageTargetLevel",
};
// IUnknown's 3, then ICoreWebView2's 58 and the 60 that versions 2 to 19 add.
static_assert(std::size(kWebViewSlots) == 121);

constexpr const char* kSettingsSlots[] = {
    "QueryInterface", "AddRef", "Release",
    // ICoreWebView2Settings
    "get_IsScriptEnabled", "put_IsScriptEnabled", "get_IsWebMessageEnabled", "put_IsWebMessageEnabled",
    "get_AreDefaultScriptDialogsEnabled", "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled",
    "put_IsStatusBarEnabled", "get_AreDevToolsEnabled", "put_AreDevToolsEnabled",
    "get_AreDefaultContextMenusEnabled", "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed",
    "put_AreHostObjectsAllowed", "get_IsZoomControlEnabled", "put_IsZoomControlEnabled",
    "get_IsBuiltInErrorPageEnabled", "put_IsBuiltInErrorPageEnabled",
    // ICoreWebView2Settings2
    "get_UserAgent", "put_UserAgent",
    // ICoreWebView2Settings3
    "get_AreBrowserAcceleratorKeysEnabled", "put_AreBrowserAcceleratorKeysEnabled",
    // ICoreWebView2Settings4
    "get_IsPasswordAutosaveEnabled", "put_IsPasswordAutosaveEnabled", "get_IsGeneralAutofillEnabled",
    "put_IsGeneralAutofillEnabled",
    // ICoreWebView2Settings5
    "get_IsPinchZoomEnabled", "put_IsPinchZoomEnabled",
};

enum Family { kEnvironment, kController, kWebView, kSettings };

// One version of an interface: its number (1 for the first, 0 for an unused entry) and IID.
struct Version {
  int number;
  GUID iid;
};

struct FamilyInfo {
  const char* name;
  const char* const* slots;
  size_t count;
  std::array<Version, 6> versions;  // every version this object answers for
};

constexpr GUID kIUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

const FamilyInfo kFamilies[] = {
    {"ICoreWebView2Environment", kEnvironmentSlots, std::size(kEnvironmentSlots),
     {{{1, {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}}},
       {2, {0x41f3632b, 0x5ef4, 0x404f, {0xad, 0x82, 0x2d, 0x60, 0x6c, 0x5a, 0x9a, 0x21}}},
       {3, {0x80a22ae3, 0xbe7c, 0x4ce2, {0xaf, 0xe1, 0x5a, 0x50, 0x05, 0x6c, 0xde, 0xeb}}},
       {4, {0x20944379, 0x6dcf, 0x41d6, {0xa0, 0xa0, 0xab, 0xc0, 0xfc, 0x50, 0xde, 0x0d}}}, {}, {}}}},
    {"ICoreWebView2Controller", kControllerSlots, std::size(kControllerSlots),
     {{{1, {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}}},
       {2, {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}}},
       {3, {0xf9614724, 0x5d2b, 0x41dc, {0xae, 0xf7, 0x73, 0xd6, 0x2b, 0x51, 0x54, 0x3b}}}, {}, {}, {}}}},
    // _6 to _18 are left out: the client asks for none of them.
    {"ICoreWebView2", kWebViewSlots, std::size(kWebViewSlots),
     {{{1, {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}}},
       {2, {0x9e8f0cf8, 0xe670, 0x4b5e, {0xb2, 0xbc, 0x73, 0xe0, 0x61, 0xe3, 0x18, 0x4c}}},
       {3, {0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}}},
       {4, {0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}}},
       {5, {0xbedb11b8, 0xd63c, 0x11eb, {0xb8, 0xbc, 0x02, 0x42, 0xac, 0x13, 0x00, 0x03}}},
       {19, {0x6921f954, 0x79b0, 0x437f, {0xa9, 0x97, 0xc8, 0x58, 0x11, 0x89, 0x7c, 0x68}}}}}},
    {"ICoreWebView2Settings", kSettingsSlots, std::size(kSettingsSlots),
     {{{1, {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}}},
       {2, {0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}}},
       {3, {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}}},
       {4, {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}}},
       {5, {0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}}}, {}}}},
};

// Where each version's own slots begin, in order, for the "unexpected" line.
constexpr size_t kEnvironmentStarts[] = {0, 8, 9, 11};
constexpr size_t kControllerStarts[] = {0, 26, 28};
constexpr size_t kWebViewStarts[] = {0,  61, 68, 73, 77,  79,  80,  81,  88, 97,
                                     99, 102, 105, 106, 109, 113, 116, 117, 119};
constexpr size_t kSettingsStarts[] = {0, 21, 23, 25, 29};

// The version (interface name suffix) that introduced a slot.
std::string interfaceOf(Family f, size_t slot) {
  std::span<const size_t> starts = f == kEnvironment  ? std::span<const size_t>(kEnvironmentStarts)
                                   : f == kController ? std::span<const size_t>(kControllerStarts)
                                   : f == kWebView    ? std::span<const size_t>(kWebViewStarts)
                                                      : std::span<const size_t>(kSettingsStarts);
  size_t version = 0;
  while (version + 1 < starts.size() && slot >= starts[version + 1]) ++version;
  std::string name = kFamilies[f].name;
  if (version == 0) return name;
  return name + (f == kWebView ? "_" : "") + std::to_string(version + 1);
}

// The newest ICoreWebView2 version the view answers for: VESK_WEBVIEW2_NEWEST, else all it has.
int newestWebView() {
  std::wstring v = envVar(L"VESK_WEBVIEW2_NEWEST");
  return v.empty() ? 19 : _wtoi(v.c_str());
}

// --- objects ---------------------------------------------------------------------------------

struct Object {
  void** vtbl;
  Family family;
  LONG refs;
};

struct Token {
  int64_t value;
};

struct Color {
  BYTE a, r, g, b;
};

// The caller's completion handlers: IUnknown, then Invoke(HRESULT, result).
struct Handler;
struct HandlerVtbl {
  HRESULT(STDMETHODCALLTYPE* queryInterface)(Handler*, const GUID&, void**);
  ULONG(STDMETHODCALLTYPE* addRef)(Handler*);
  ULONG(STDMETHODCALLTYPE* release)(Handler*);
  HRESULT(STDMETHODCALLTYPE* invoke)(Handler*, HRESULT, void*);
};
struct Handler {
  HandlerVtbl* vtbl;
};

struct Settings : Object {
  BOOL flags[std::size(kSettingsSlots) + 1];
  std::wstring userAgent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) VESK-StandIn";
};

struct Controller;

struct WebView : Object {
  Settings* settings;
  Controller* controller = nullptr;
  std::wstring source = L"about:blank";
  bool suspended = false;
  int memoryTarget = 0;  // COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
};

struct Controller : Object {
  WebView* webview;
  HWND parent;
  HWND child;
  BOOL visible = TRUE;
  RECT bounds{};
  double zoom = 1.0;
  Color background{255, 255, 255, 255};
  bool closed = false;
};

struct Environment : Object {
  std::wstring userDataFolder;
};

void** vtableOf(Family f);

template <class T>
T* make(Family f) {
  T* o = new T();
  o->vtbl = vtableOf(f);
  o->family = f;
  o->refs = 1;
  return o;
}

void closeController(Controller* c, const char* line) {
  if (c->closed) return;
  c->closed = true;
  record(line);
  if (c->child && IsWindow(c->child)) DestroyWindow(c->child);
  c->child = nullptr;
}

// IUnknown, shared by every object.
HRESULT STDMETHODCALLTYPE queryInterface(Object* self, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool known = IsEqualGUID(iid, kIUnknown);
  for (const Version& v : kFamilies[self->family].versions)
    if (v.number != 0 && IsEqualGUID(v.iid, iid) && (self->family != kWebView || v.number <= newestWebView()))
      known = true;
  if (!known) {
    record("no interface " + std::string(kFamilies[self->family].name) + " " + guidText(iid));
    return E_NOINTERFACE;
  }
  InterlockedIncrement(&self->refs);
  *out = self;
  return S_OK;
}

ULONG STDMETHODCALLTYPE addRef(Object* self) { return static_cast<ULONG>(InterlockedIncrement(&self->refs)); }

// Objects are never freed, so a late call after the last release still lands in the record.
ULONG STDMETHODCALLTYPE release(Object* self) {
  LONG n = InterlockedDecrement(&self->refs);
  if (n < 0) record("unexpected " + std::string(kFamilies[self->family].name) + "::2 Release below zero");
  // A controller whose last reference goes is closed, as the runtime's own is.
  if (n == 0 && self->family == kController) closeController(static_cast<Controller*>(self), "close (last release)");
  return static_cast<ULONG>(n < 0 ? 0 : n);
}

// --- completion handlers, called from the message loop ---------------------------------------

const UINT kRunLater = WM_APP + 17;

LRESULT CALLBACK postProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kRunLater) {
    auto* work = reinterpret_cast<std::function<void()>*>(lp);
    (*work)();
    delete work;
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

HWND postWindow() {
  static thread_local HWND window = nullptr;
  if (window && IsWindow(window)) return window;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = postProc;
  wc.hInstance = selfModule();
  wc.lpszClassName = L"VESKStandInWebView2Post";
  RegisterClassExW(&wc);
  window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  return window;
}

void later(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  if (!PostMessageW(postWindow(), kRunLater, 0, reinterpret_cast<LPARAM>(heap))) {
    record("unexpected: cannot post the completion");
    delete heap;
  }
}

// Invokes the handler with the result, then drops this side's reference to both.
void complete(Handler* handler, HRESULT status, Object* result) {
  handler->vtbl->addRef(handler);
  later([handler, status, result] {
    handler->vtbl->invoke(handler, status, result);
    handler->vtbl->release(handler);
    if (result) release(result);
  });
}

// --- defaults for every slot -----------------------------------------------------------------

template <Family F, size_t S>
HRESULT STDMETHODCALLTYPE unexpectedCall(Object*) {
  record("unexpected " + interfaceOf(F, S) + "::" + std::to_string(S) + " " + kFamilies[F].slots[S]);
  return E_NOTIMPL;
}

int64_t nextToken = 1;

// "add_X", "put_X" and the like without their prefix.
std::string property(const char* slot) {
  const char* sep = std::strchr(slot, '_');
  return sep ? sep + 1 : slot;
}

template <Family F, size_t S>
HRESULT STDMETHODCALLTYPE addHandler(Object*, IUnknown* handler, Token* token) {
  record("add " + property(kFamilies[F].slots[S]));
  if (!handler || !token) return E_POINTER;
  handler->AddRef();
  token->value = nextToken++;
  return S_OK;
}

template <Family F, size_t S>
HRESULT STDMETHODCALLTYPE removeHandler(Object*, Token) {
  record("remove " + property(kFamilies[F].slots[S]));
  return S_OK;
}

// Settings flags: "put_X" records "settings <short name> 0|1", "get_X" answers the stored value.
std::string flagName(std::string_view property) {
  static const std::pair<const char*, const char*> names[] = {
      {"IsScriptEnabled", "script"},
      {"IsWebMessageEnabled", "webmessage"},
      {"AreDefaultScriptDialogsEnabled", "scriptdialogs"},
      {"IsStatusBarEnabled", "statusbar"},
      {"AreDevToolsEnabled", "devtools"},
      {"AreDefaultContextMenusEnabled", "contextmenus"},
      {"AreHostObjectsAllowed", "hostobjects"},
      {"IsZoomControlEnabled", "zoomcontrol"},
      {"IsBuiltInErrorPageEnabled", "errorpage"},
      {"AreBrowserAcceleratorKeysEnabled", "acceleratorkeys"},
      {"IsPasswordAutosaveEnabled", "passwordautosave"},
      {"IsGeneralAutofillEnabled", "autofill"},
      {"IsPinchZoomEnabled", "pinchzoom"},
  };
  for (auto [full, name] : names)
    if (property == full) return name;
  return {};
}

template <size_t S>
HRESULT STDMETHODCALLTYPE putFlag(Settings* self, BOOL value) {
  record("settings " + flagName(property(kSettingsSlots[S])) + " " + (value ? "1" : "0"));
  self->flags[S] = value ? TRUE : FALSE;
  return S_OK;
}

template <size_t S>
HRESULT STDMETHODCALLTYPE getFlag(Settings* self, BOOL* value) {
  record("get " + property(kSettingsSlots[S]));
  if (!value) return E_POINTER;
  *value = self->flags[S + 1];
  return S_OK;
}

template <Family F, size_t S>
void* defaultSlot() {
  std::string_view name = kFamilies[F].slots[S];
  if (name.starts_with("add_")) return reinterpret_cast<void*>(&addHandler<F, S>);
  if (name.starts_with("remove_")) return reinterpret_cast<void*>(&removeHandler<F, S>);
  if constexpr (F == kSettings) {
    if (!flagName(name.substr(4)).empty())
      return name.starts_with("put_") ? reinterpret_cast<void*>(&putFlag<S>) : reinterpret_cast<void*>(&getFlag<S>);
  }
  return reinterpret_cast<void*>(&unexpectedCall<F, S>);
}

template <Family F, size_t... S>
void fillDefaults(void** table, std::index_sequence<S...>) {
  ((table[S] = defaultSlot<F, S>()), ...);
}

// Puts an implementation into the slot of that name; a name missing from the list is a bug here.
template <class Fn>
void put(Family f, void** table, std::string_view name, Fn fn) {
  for (size_t i = 0; i < kFamilies[f].count; ++i)
    if (name == kFamilies[f].slots[i]) {
      table[i] = reinterpret_cast<void*>(fn);
      return;
    }
  record("stand-in bug: no slot " + std::string(name));
}

// --- ICoreWebView2Settings: flags come from defaultSlot; the user agent here ------------------

HRESULT STDMETHODCALLTYPE settingsGetUserAgent(Settings* self, LPWSTR* value) {
  record("get UserAgent");
  if (!value) return E_POINTER;
  *value = taskString(self->userAgent);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE settingsPutUserAgent(Settings* self, LPCWSTR value) {
  record("settings useragent " + utf8(value ? value : L""));
  self->userAgent = value ? value : L"";
  return S_OK;
}

// --- ICoreWebView2 ----------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE webviewGetSettings(WebView* self, Settings** out) {
  record("get Settings");
  if (!out) return E_POINTER;
  addRef(self->settings);
  *out = self->settings;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewGetSource(WebView* self, LPWSTR* out) {
  record("get Source");
  if (!out) return E_POINTER;
  *out = taskString(self->source);
  return S_OK;
}

// The address last navigated to, painted in the web view's place so that a screenshot shows
// where the page would be.
std::wstring shownAddress;

HRESULT STDMETHODCALLTYPE webviewNavigate(WebView* self, LPCWSTR uri) {
  record("navigate " + utf8(uri ? uri : L""));
  if (!uri) return E_INVALIDARG;
  self->source = uri;
  shownAddress = uri;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewNavigateToString(WebView* self, LPCWSTR html) {
  record("navigate to string of " + std::to_string(html ? wcslen(html) : 0) + " characters");
  self->source = L"about:blank";
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewReload(WebView*) {
  record("reload");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewStop(WebView*) {
  record("stop");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewGetDocumentTitle(WebView* self, LPWSTR* out) {
  record("get DocumentTitle");
  if (!out) return E_POINTER;
  *out = taskString(self->source);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewOpenDevTools(WebView*) {
  record("devtools opened");
  return S_OK;
}

// A property read: recorded as "get <property>", the value put where the caller asked.
template <class T>
HRESULT answer(const char* property, T* out, T value) {
  record(std::string("get ") + property);
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// --- ICoreWebView2_3 and ICoreWebView2_19: a hidden view at rest ------------------------------

// The caller's suspension handler: IUnknown, then Invoke(HRESULT, BOOL isSuccessful).
struct SuspendHandler;
struct SuspendHandlerVtbl {
  HRESULT(STDMETHODCALLTYPE* queryInterface)(SuspendHandler*, const GUID&, void**);
  ULONG(STDMETHODCALLTYPE* addRef)(SuspendHandler*);
  ULONG(STDMETHODCALLTYPE* release)(SuspendHandler*);
  HRESULT(STDMETHODCALLTYPE* invoke)(SuspendHandler*, HRESULT, BOOL);
};
struct SuspendHandler {
  SuspendHandlerVtbl* vtbl;
};

HRESULT STDMETHODCALLTYPE webviewTrySuspend(WebView* self, SuspendHandler* handler) {
  if (!handler) return E_POINTER;
  // As the runtime: only a view whose controller is not visible can be suspended.
  if (self->controller && self->controller->visible) {
    record("suspend refused: visible");
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  record("suspend");
  self->suspended = true;
  handler->vtbl->addRef(handler);
  later([handler] {
    handler->vtbl->invoke(handler, S_OK, TRUE);
    handler->vtbl->release(handler);
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewResume(WebView* self) {
  record("resume");
  self->suspended = false;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE webviewGetIsSuspended(WebView* self, BOOL* out) {
  return answer("IsSuspended", out, self->suspended ? TRUE : FALSE);
}

HRESULT STDMETHODCALLTYPE webviewGetMemoryTarget(WebView* self, int* out) {
  return answer("MemoryUsageTargetLevel", out, self->memoryTarget);
}

HRESULT STDMETHODCALLTYPE webviewPutMemoryTarget(WebView* self, int level) {
  record("memory target " + (level == 0 ? std::string("normal") : level == 1 ? std::string("low") : std::to_string(level)));
  if (level != 0 && level != 1) return E_INVALIDARG;
  self->memoryTarget = level;
  return S_OK;
}

// --- ICoreWebView2Controller ------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE controllerGetIsVisible(Controller* self, BOOL* out) { return answer("IsVisible", out, self->visible); }

HRESULT STDMETHODCALLTYPE controllerPutIsVisible(Controller* self, BOOL visible) {
  record(std::string("visible ") + (visible ? "1" : "0"));
  self->visible = visible ? TRUE : FALSE;
  // As the runtime: a view that becomes visible is resumed.
  if (visible) self->webview->suspended = false;
  if (self->child) ShowWindow(self->child, visible ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerGetBounds(Controller* self, RECT* out) { return answer("Bounds", out, self->bounds); }

void applyBounds(Controller* self, const RECT& r) {
  record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
         std::to_string(r.bottom));
  self->bounds = r;
  if (self->child)
    SetWindowPos(self->child, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

HRESULT STDMETHODCALLTYPE controllerPutBounds(Controller* self, RECT bounds) {
  applyBounds(self, bounds);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerGetZoomFactor(Controller* self, double* out) { return answer("ZoomFactor", out, self->zoom); }

HRESULT STDMETHODCALLTYPE controllerPutZoomFactor(Controller* self, double zoom) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "zoom %g", zoom);
  record(buf);
  self->zoom = zoom;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerSetBoundsAndZoom(Controller* self, RECT bounds, double zoom) {
  applyBounds(self, bounds);
  return controllerPutZoomFactor(self, zoom);
}

HRESULT STDMETHODCALLTYPE controllerMoveFocus(Controller* self, int reason) {
  static const char* names[] = {"programmatic", "next", "previous"};
  record("focus " + (reason >= 0 && reason < 3 ? std::string(names[reason]) : std::to_string(reason)));
  // Within the call, the stricter case for the host: anything the host does after it (the
  // default handling of an activation, say) must not take the focus back.
  if (self->child && IsWindow(self->child)) SetFocus(self->child);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerGetParentWindow(Controller* self, HWND* out) { return answer("ParentWindow", out, self->parent); }

HRESULT STDMETHODCALLTYPE controllerPutParentWindow(Controller* self, HWND parent) {
  record("parent " + hex(parent));
  self->parent = parent;
  if (self->child) SetParent(self->child, parent);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerParentMoved(Controller*) {
  record("parent moved");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerClose(Controller* self) {
  if (self->closed) {
    record("close again");
    return S_OK;
  }
  closeController(self, "close");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerGetWebView(Controller* self, WebView** out) {
  record("get CoreWebView2");
  if (!out) return E_POINTER;
  addRef(self->webview);
  *out = self->webview;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE controllerGetBackground(Controller* self, Color* out) { return answer("DefaultBackgroundColor", out, self->background); }

HRESULT STDMETHODCALLTYPE controllerPutBackground(Controller* self, Color c) {
  record("background " + std::to_string(c.a) + " " + std::to_string(c.r) + " " + std::to_string(c.g) + " " +
         std::to_string(c.b));
  self->background = c;
  return S_OK;
}

// --- ICoreWebView2Environment -----------------------------------------------------------------

LRESULT CALLBACK webviewWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT r{};
    GetClientRect(w, &r);
    FillRect(dc, &r, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    std::wstring text = L"WebView2 stand-in runtime (tests)\n\n" + shownAddress;
    SetBkMode(dc, TRANSPARENT);
    RECT box = r;
    DrawTextW(dc, text.c_str(), -1, &box, DT_CALCRECT | DT_CENTER);
    int h = box.bottom - box.top;
    box = {r.left, r.top + (r.bottom - r.top - h) / 2, r.right, r.bottom};
    DrawTextW(dc, text.c_str(), -1, &box, DT_CENTER);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

const wchar_t kWebViewClass[] = L"VESKStandInWebView2";

HRESULT STDMETHODCALLTYPE environmentCreateController(Environment*, HWND parent, Handler* handler) {
  record("controller parent=" + hex(parent));
  if (!handler) return E_POINTER;
  if (!IsWindow(parent)) {
    record("controller parent is no window");
    return E_INVALIDARG;
  }
  if (failMode() == "controller") {
    record("controller fails");
    complete(handler, HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
    return S_OK;
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = webviewWindowProc;
  wc.hInstance = selfModule();
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kWebViewClass;
  RegisterClassExW(&wc);

  auto* settings = make<Settings>(kSettings);
  for (BOOL& f : settings->flags) f = TRUE;
  settings->flags[26] = FALSE;  // IsPasswordAutosaveEnabled starts off
  auto* webview = make<WebView>(kWebView);
  webview->settings = settings;
  auto* controller = make<Controller>(kController);
  controller->webview = webview;
  webview->controller = controller;
  controller->parent = parent;
  controller->child = CreateWindowExW(0, kWebViewClass, L"stand-in web view", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                                      0, 0, 0, 0, parent, nullptr, wc.hInstance, nullptr);
  complete(handler, S_OK, controller);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE environmentGetVersion(Environment*, LPWSTR* out) {
  record("get BrowserVersionString");
  if (!out) return E_POINTER;
  // <version>\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::wstring versionFolder = folderOf(folderOf(folderOf(selfPath())));
  size_t slash = versionFolder.find_last_of(L"\\/");
  *out = taskString(slash == std::wstring::npos ? versionFolder : versionFolder.substr(slash + 1));
  return S_OK;
}

// --- vtables ----------------------------------------------------------------------------------

template <Family F>
constexpr size_t slotCount() {
  if constexpr (F == kEnvironment) return std::size(kEnvironmentSlots);
  if constexpr (F == kController) return std::size(kControllerSlots);
  if constexpr (F == kWebView) return std::size(kWebViewSlots);
  return std::size(kSettingsSlots);
}

template <Family F>
void** buildTable() {
  static void* table[slotCount<F>()];
  fillDefaults<F>(table, std::make_index_sequence<slotCount<F>()>());
  put(F, table, "QueryInterface", &queryInterface);
  put(F, table, "AddRef", &addRef);
  put(F, table, "Release", &release);
  return table;
}

void** vtableOf(Family f) {
  static void** tables[4] = {};
  if (tables[f]) return tables[f];
  void** t = nullptr;
  switch (f) {
    case kEnvironment:
      t = buildTable<kEnvironment>();
      put(f, t, "CreateCoreWebView2Controller", &environmentCreateController);
      put(f, t, "get_BrowserVersionString", &environmentGetVersion);
      break;
    case kController:
      t = buildTable<kController>();
      put(f, t, "get_IsVisible", &controllerGetIsVisible);
      put(f, t, "put_IsVisible", &controllerPutIsVisible);
      put(f, t, "get_Bounds", &controllerGetBounds);
      put(f, t, "put_Bounds", &controllerPutBounds);
      put(f, t, "get_ZoomFactor", &controllerGetZoomFactor);
      put(f, t, "put_ZoomFactor", &controllerPutZoomFactor);
      put(f, t, "SetBoundsAndZoomFactor", &controllerSetBoundsAndZoom);
      put(f, t, "MoveFocus", &controllerMoveFocus);
      put(f, t, "get_ParentWindow", &controllerGetParentWindow);
      put(f, t, "put_ParentWindow", &controllerPutParentWindow);
      put(f, t, "NotifyParentWindowPositionChanged", &controllerParentMoved);
      put(f, t, "Close", &controllerClose);
      put(f, t, "get_CoreWebView2", &controllerGetWebView);
      put(f, t, "get_DefaultBackgroundColor", &controllerGetBackground);
      put(f, t, "put_DefaultBackgroundColor", &controllerPutBackground);
      break;
    case kWebView:
      t = buildTable<kWebView>();
      put(f, t, "get_Settings", &webviewGetSettings);
      put(f, t, "get_Source", &webviewGetSource);
      put(f, t, "Navigate", &webviewNavigate);
      put(f, t, "NavigateToString", &webviewNavigateToString);
      put(f, t, "Reload", &webviewReload);
      put(f, t, "Stop", &webviewStop);
      put(f, t, "get_DocumentTitle", &webviewGetDocumentTitle);
      put(f, t, "OpenDevToolsWindow", &webviewOpenDevTools);
      put(f, t, "TrySuspend", &webviewTrySuspend);
      put(f, t, "Resume", &webviewResume);
      put(f, t, "get_IsSuspended", &webviewGetIsSuspended);
      put(f, t, "get_MemoryUsageTargetLevel", &webviewGetMemoryTarget);
      put(f, t, "put_MemoryUsageTargetLevel", &webviewPutMemoryTarget);
      break;
    case kSettings:
      t = buildTable<kSettings>();
      put(f, t, "get_UserAgent", &settingsGetUserAgent);
      put(f, t, "put_UserAgent", &settingsPutUserAgent);
      break;
  }
  tables[f] = t;
  return t;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool /*checkRunningInstance*/, int /*runtimeType*/, PCWSTR userDataFolder, IUnknown* /*environmentOptions*/,
    Handler* handler) {
  record("runtime " + utf8(selfPath()));
  record("environment folder=" + utf8(userDataFolder ? userDataFolder : L""));
  std::string mode = failMode();
  if (mode == "entry") {
    record("environment entry fails");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  if (!handler) return E_POINTER;
  if (mode == "silent") {
    record("environment never answers");
    return S_OK;
  }
  if (mode == "environment") {
    record("environment fails");
    complete(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    return S_OK;
  }
  auto* environment = make<Environment>(kEnvironment);
  environment->userDataFolder = userDataFolder ? userDataFolder : L"";
  complete(handler, S_OK, environment);
  return S_OK;
}

// The runtime's DLL stays loaded for the life of the process.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return S_FALSE; }
