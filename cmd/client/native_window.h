// The client's own web view window, created and run on the main thread.
#pragma once

#include <string>

namespace vesk::client {

enum class NativeOutcome {
  NoWindow,  // the path logged why; start-up falls back to the browser
  Closed,    // the window ran and is gone; start-up returns
};

// Creates the window, stores nativeHwnd, calls startTray, loads the page and runs the loop.
NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& uiURL);

}  // namespace vesk::client
