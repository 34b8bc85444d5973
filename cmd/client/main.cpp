// The client kernel: one presence session with a server, its page, window and tray.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/client/client_router.h"
#include "cmd/client/desktop/desktop.h"
#include "cmd/client/restore.h"
#include "cmd/client/server_link.h"
#include "cmd/client/window_control.h"
#include "shell/browser.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/metrics.h"
#include "shell/os/program.h"
#include "shell/os/tcp_owner.h"
#include "shell/serving.h"

using namespace vesk;
using namespace vesk::client;

namespace {

// The second start line: the cache root and the headless flag, which the log has always called
// "exe-mode"; tools and tests match the text.
constexpr const char* kStartLineFormat = "cache=%s exe-mode=%v";

[[noreturn]] void blockForever() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Ends after closing the log; the serving thread and the heartbeat task still run, so no
// destructors may run under them.
[[noreturn]] void endWithLogClosed() {
  closeLogFile();
  os::exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  os::limitHeap();
  if (std::optional<int> code = runDesktopProcess(argc, argv)) return *code;
  const FrameParams params{"client", 8766, "headless mode for tests", true,
                           "start with the tray icon and no window shown"};
  Flags flags = readCommandLine(os::commandLine(argc, argv), params);

  if (!flags.noBrowser && restoreExisting(flags.port)) return 0;

  std::string cache = openCacheAndLog(params);
  logLine("VESK-Ставра1 client starting");
  logf(kStartLineFormat, cacheRoot(), flags.noBrowser);

  // Held for the life of the process: main never returns, and every way out ends the process
  // without unwinding.
  std::unique_ptr<Desktop> desktop = makeDesktop();
  ClientWindow window(*desktop);
  KernelState kernel;
  Router router;
  AssetTree tree(embeddedFiles());
  if (auto built = buildClientRouter(router, tree, kernel, window); !built) endStartup(built.error());
  startHeartbeat(kernel);

  Listener listener = listenOrEnd(flags.port);
  std::string ui = uiAddress(listener.port);
  logf("VESK-Ставра1 client ui: %s", ui);

  // The client acts for its user alone: other users on this machine get 403 on every route.
  ServeOptions options;
  options.admitPeer = [](const PeerAddress& p) {
    return os::loopbackPeerIsOurs({p.localAddress, p.localPort}, {p.remoteAddress, p.remotePort});
  };
  options.onAnswer = [](int status) { answerCounts.count(status); };
  options.onEnded = [](const std::string& why) { logf("server stopped: %v", why); };
  auto server = serve(listener, router, options);
  if (!server) endStartup(server.error());

  if (!flags.noBrowser) {
    if (flags.tray) window.startInTray();
    if (window.runNativeWindow(cache, ui) == NativeOutcome::Closed) {
      // Closed with no icon to hide to; the icon, if it came up meanwhile, goes with the client.
      desktop->removeTrayIcon();
      endWithLogClosed();
    }
    // In the tray, the browser opens at the first "show".
    if (!flags.tray) openBrowser(ui);
  }
  window.startTray(ui);
  blockForever();
}
