// The client window's options and the choice of the web engine's data folder, the same on every
// desktop.
#include "cmd/client/desktop/native_window.h"

#include "shell/os/paths.h"

namespace vesk::client {

WindowOptions clientWindowOptions(const std::string& dataFolder) {
  WindowOptions o;
  o.dataFolder = dataFolder;
  o.title = "VESK-Ставра1 · CLIENT";
  o.width = 1180;
  o.height = 840;
  o.iconID = 1;
  return o;
}

int centredOrigin(int screen, int size) {
  int d = screen - size;
  return d >= 0 ? d / 2 : -((-d + 1) / 2);
}

DataFolderCandidates webviewDataCandidates(const std::string& cacheFolder, bool besideProgram) {
  auto absolute = [](std::string p) { return os::isAbsolutePath(p) ? p : std::string(); };
  DataFolderCandidates c;
  if (besideProgram) {
    std::string folder = os::dirName(os::startPath());
    c.beside = absolute(os::absolutePath(folder.empty() ? std::string("webview2-data")
                                                        : os::joinPath(folder, "webview2-data")));
  }
  if (!cacheFolder.empty()) c.cache = absolute(os::joinPath(cacheFolder, "WebView2"));
  c.temp = absolute(os::joinPath(os::tempCacheFolder(), "WebView2"));
  return c;
}

std::string chooseDataFolder(const DataFolderCandidates& c, const std::function<bool(const std::string&)>& usable) {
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

}  // namespace vesk::client
