// The client's side of a WebView2 host: the window options it passes and the four calls it
// makes, all on the main thread. The host itself is a separate component.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::client {

// The options of the native window, in the order the host takes them.
struct webviewOptions {
  std::uintptr_t parent = 0;  // none: the host creates its own top-level window
  bool debug = false;         // no default context menu, no developer tools
  std::string dataFolder;     // the web engine's user data folder
  bool autoFocus = true;      // keyboard focus moves into the web view whenever the window is activated
  std::string title;
  unsigned width = 0;         // the whole window, frame included, in pixels
  unsigned height = 0;
  unsigned iconID = 0;        // icon group in the program's own resources, large and small icon
  bool centre = true;         // top-left at ((screen - size) / 2) on the primary screen
};

webviewOptions clientWindowOptions(const std::string& dataFolder);

// A host. create gives null when the web engine cannot be started or the window cannot be
// made; otherwise its window exists and is visible. run returns once the window is destroyed.
// create runs on a thread that has initialised COM as a single-threaded apartment, and the
// same thread calls run.
struct webviewHost {
  void* (*create)(const webviewOptions& options);
  std::uintptr_t (*windowHandle)(void* view);
  void (*navigate)(void* view, const std::string& address);
  void (*run)(void* view);
};

// The host this build links. Without the WebView2 SDK it makes no web view.
const webviewHost& linkedWebviewHost();

// One of the two fixed runtime folders exists and is a folder.
bool webview2Available();
// "webview2-data" beside the program as it was started (created here), else "WebView2" in the
// cache folder.
std::string webviewDataPath(const std::string& cacheFolder);

}  // namespace vesk::client
