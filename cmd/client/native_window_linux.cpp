// No web view on Linux yet: always the browser fallback.
#include "cmd/client/native_window.h"
#include "shell/log.h"

namespace vesk::client {

NativeOutcome runNativeWindow(const std::string&, const std::string&) {
  logLine("webview2 runtime not found; browser fallback");
  return NativeOutcome::NoWindow;
}

}  // namespace vesk::client
