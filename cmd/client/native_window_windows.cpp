// The native web view window on Windows: find the WebView2 runtime, choose the web engine's data
// folder, create the window through the host, hand its handle on and run its loop.
#include "cmd/client/native_window.h"
#include "cmd/client/shared_values.h"
#include "cmd/client/tray.h"
#include "cmd/client/win32_webview.h"
#include "shell/log.h"
#include "shell/os.h"

namespace vesk::client {

namespace {

// The fixed runtime folders: drive C: and these names, no environment or registry lookup.
const char* const runtimeFolders[] = {
    "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application",
    "C:\\Program Files\\Microsoft\\EdgeWebView\\Application",
};

// No WebView2 SDK reaches this build: the host reports that it made no web view.
void* noViewCreate(const webviewOptions&) { return nullptr; }
std::uintptr_t noViewHandle(void*) { return 0; }
void noViewNavigate(void*, const std::string&) {}
void noViewRun(void*) {}

const webviewHost noViewHost{noViewCreate, noViewHandle, noViewNavigate, noViewRun};

}  // namespace

const webviewHost& linkedWebviewHost() { return noViewHost; }

webviewOptions clientWindowOptions(const std::string& dataFolder) {
  webviewOptions o;
  o.parent = 0;
  o.debug = false;
  o.dataFolder = dataFolder;
  o.autoFocus = true;
  o.title = "VESK-Ставра1 · CLIENT";
  o.width = 1180;
  o.height = 840;
  o.iconID = 1;
  o.centre = true;
  return o;
}

bool webview2Available() {
  for (const char* folder : runtimeFolders)
    if (os::isDirectory(folder)) return true;
  return false;
}

std::string webviewDataPath(const std::string& cacheFolder) {
  // The folder part of the path the program was started under; the current folder without one.
  std::vector<std::string> args = os::commandLine(0, nullptr);
  std::string started = args.empty() ? std::string() : args[0];
  std::string folder = os::dirName(started);
  std::string beside = folder.empty() ? std::string("webview2-data") : os::joinPath(folder, "webview2-data");
  if (os::makeDirs(beside)) return beside;
  return os::joinPath(cacheFolder, "WebView2");  // the web engine creates it
}

NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& address) {
  // From here on the window is created, and its loop run, on this thread.
  if (!webview2Available()) {
    logLine("webview2 runtime not found; browser fallback");
    return NativeOutcome::NoWindow;
  }
  logLine("creating native webview2 window");
  const webviewHost& host = linkedWebviewHost();
  void* view = host.create(clientWindowOptions(webviewDataPath(cacheFolder)));
  if (!view) {
    logLine("webview2 unavailable; opening browser fallback");
    return NativeOutcome::NoWindow;
  }
  std::uintptr_t window = host.windowHandle(view);
  nativeHwnd.store(window);
  logf("native window hwnd=%x", window);
  startTray(address);
  host.navigate(view, address);
  logLine("native webview running");
  host.run(view);
  return NativeOutcome::Closed;
}

}  // namespace vesk::client
