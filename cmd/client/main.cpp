// The client kernel: one presence session with a server, its page, window and tray.
#include <thread>

#include "shell/browser.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/os.h"

using namespace vesk;

int main(int argc, char** argv) {
  const FrameParams params{"client", 8766, "headless mode for tests", "web/client", true};
  Flags flags = readCommandLine(os::commandLine(argc, argv), params);

  std::string cache = prepareCacheFolder();
  openRoleLog(cache, params);
  logLine("VESK-Ставра1 client starting");
  logf("cache=%s exe-mode=%v", cacheRoot(), flags.noBrowser);

  Router router;
  AssetTree tree(embeddedFiles());
  std::string error;
  if (!registerShared(router, params.role, tree, params.pageFolder, &error)) {
    logLine(error);
    os::exitNow(1);
  }

  auto listener = portSearch(flags.port);
  if (!listener) {
    logLine("no free port");
    closeLogFile();
    return 0;
  }
  std::string ui = uiAddress(listener->port);
  logf("VESK-Ставра1 client ui: %s", ui);

  std::thread([l = *listener, &router] { logf("server stopped: %v", serve(l, router)); }).detach();

  if (!flags.noBrowser) openBrowser(ui);
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
