// The native-window path, the same on every desktop: check the engine, choose the data folder,
// create the window through the host, hand its handle on, load the page and run the loop.
#include "cmd/client/desktop/native_window.h"

#include "cmd/client/desktop/desktop.h"
#include "shell/log.h"
#include "shell/os/paths.h"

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

dataFolderCandidates webviewDataCandidates(const std::string& cacheFolder) {
  auto absolute = [](std::string p) { return os::isAbsolutePath(p) ? p : std::string(); };
  std::string folder = os::dirName(os::startPath());
  dataFolderCandidates c;
  c.beside = absolute(os::absolutePath(folder.empty() ? std::string("webview2-data")
                                                      : os::joinPath(folder, "webview2-data")));
  if (!cacheFolder.empty()) c.cache = absolute(os::joinPath(cacheFolder, "WebView2"));
  c.temp = absolute(os::joinPath(os::tempCacheFolder(), "WebView2"));
  return c;
}

std::string chooseDataFolder(const dataFolderCandidates& c, const std::function<bool(const std::string&)>& usable) {
  // Another user may have planted "webview2-data" beside the program (a link, a folder open to
  // them): the engine would then keep our cookies where they can read or swap them.
  for (const std::string* p : {&c.beside, &c.cache, &c.temp})
    if (!p->empty() && usable(*p)) return *p;
  return {};
}

std::string webviewDataPath(const std::string& cacheFolder) {
  return chooseDataFolder(webviewDataCandidates(cacheFolder), [](const std::string& path) {
    // The temporary candidate's parent is shared ground too.
    std::string parent = os::dirName(path);
    if (parent == os::tempCacheFolder() && !os::makePrivateDir(parent)) return false;
    return os::makePrivateDir(path).ok();
  });
}

NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& address) {
  // From here on the window is created, and its loop run, on this thread.
  const webviewHost& host = desktopWebviewHost();
  if (!host.available()) {
    logLine("webview2 runtime not found; browser fallback");
    return NativeOutcome::NoWindow;
  }
  logLine("creating native webview2 window");
  // Without a folder of our own the engine would pick one (beside the program, or the current
  // folder): the browser is the safer place then.
  std::string data = webviewDataPath(cacheFolder);
  void* view = data.empty() ? nullptr : host.create(clientWindowOptions(data));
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
