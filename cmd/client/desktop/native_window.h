// The client's own window as every desktop makes it: the fixed options and a small web-view host
// interface that each backend implements over its web engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vesk::client {

// The options of the native window, in the order a host takes them.
struct webviewOptions {
  std::uintptr_t parent = 0;  // none: the host creates its own top-level window
  bool debug = false;         // no default context menu, no developer tools
  std::string dataFolder;     // the web engine's user data folder
  bool autoFocus = true;      // keyboard focus moves into the web view whenever the window is activated
  std::string title;          // the fixed caption: the page's own title never replaces it
  unsigned width = 0;         // the whole window, frame included, in pixels
  unsigned height = 0;
  unsigned iconID = 0;        // icon group in the program's own resources, large and small icon
  bool centre = true;         // top-left at ((screen - size) / 2) on the primary screen, halves rounded down
};

webviewOptions clientWindowOptions(const std::string& dataFolder);

// Where a window of `size` starts so that it is centred on a screen of `screen`, the half
// rounded down.
int centredOrigin(int screen, int size);

// A web view host, all of whose calls run on the main thread.
struct webviewHost {
  // The web engine can run here (on Windows: a runtime folder exists).
  bool (*available)();
  // The window with its web view, shown; null when the engine cannot start or the window cannot
  // be made, and then no window of the host's is left on screen. A window the user closes while
  // the engine starts counts as made: its run returns at once.
  void* (*create)(const webviewOptions& options);
  // The native handle of the top-level window.
  std::uintptr_t (*windowHandle)(void* view);
  // Starts loading and returns at once.
  void (*navigate)(void* view, const std::string& address);
  // The window's message loop; returns once the window has been destroyed.
  void (*run)(void* view);
};

// The host of this build's desktop backend.
const webviewHost& desktopWebviewHost();

// Where the web engine may keep its profile, in the order they are tried: "webview2-data" beside
// the program as it was started (the working folder when started by a bare name), "WebView2" in
// the cache folder, "WebView2" in the per-user folder in the temporary folder. A candidate that is
// not an absolute path is left empty.
struct dataFolderCandidates {
  std::string beside, cache, temp;
};
dataFolderCandidates webviewDataCandidates(const std::string& cacheFolder);

// The first candidate that `usable` accepts (it makes a missing folder and checks that it is a real
// folder, not a link, that no other user can write); "" when none is.
std::string chooseDataFolder(const dataFolderCandidates& c, const std::function<bool(const std::string&)>& usable);

// The data folder for this run, "" when no folder is safe to use (the window is then not made).
std::string webviewDataPath(const std::string& cacheFolder);

}  // namespace vesk::client
