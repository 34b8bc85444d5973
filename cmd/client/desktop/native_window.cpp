// The native-window path, the same on every desktop: check the engine, choose the data folder,
// create the window through the host, hand its handle on, load the page and run the loop.
#include "cmd/client/desktop/native_window.h"

#include "cmd/client/desktop/desktop.h"
#include "shell/log.h"
#include "shell/os.h"

namespace vesk::client {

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

int centredOrigin(int screen, int size) {
  int d = screen - size;
  return d >= 0 ? d / 2 : -((-d + 1) / 2);
}

std::string webviewDataPath(const std::string& cacheFolder) {
  std::string folder = os::dirName(os::startPath());
  std::string beside = os::absolutePath(folder.empty() ? std::string("webview2-data")
                                                       : os::joinPath(folder, "webview2-data"));
  if (!beside.empty() && os::makeDirs(beside)) return beside;
  return os::joinPath(cacheFolder, "WebView2");
}

NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& address) {
  // From here on the window is created, and its loop run, on this thread.
  const webviewHost& host = desktopWebviewHost();
  if (!host.available()) {
    logLine("webview2 runtime not found; browser fallback");
    return NativeOutcome::NoWindow;
  }
  logLine("creating native webview2 window");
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
