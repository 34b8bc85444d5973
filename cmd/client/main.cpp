// The client kernel: one presence session with a server, its page, window and tray.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/client/client_router.h"
#include "cmd/client/desktop/desktop.h"
#include "cmd/client/remembered.h"
#include "cmd/client/restore.h"
#include "cmd/client/server_link.h"
#include "cmd/client/window_control.h"
#include "shell/browser.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/metrics.h"
#include "shell/os/program.h"
#include "shell/os/secret_store.h"
#include "shell/os/tcp_owner.h"
#include "shell/serving.h"
#include "shell/text.h"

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

// -server's address as the client takes it: a password there is refused, since every user of the
// machine can read a command line (and the autostart entry or logon start that carries it).
std::optional<std::string> serverFlag(const Flags& flags) {
  if (!flags.server || trimSpace(*flags.server).empty()) return std::nullopt;
  auto parsed = parseServerAddress(*flags.server);
  if (!parsed) {
    std::fprintf(stderr, "invalid value for flag -server: %s\n", parsed.error().c_str());
    std::exit(2);
  }
  if (parsed->login && rememberedAddress(parsed->shown) != parsed->shown) {
    std::fputs("invalid value for flag -server: a password is never taken on the command line (other users can "
               "read it there); give the address without it and type the password once in the client's page, "
               "which keeps it in the system's secret store\n",
               stderr);
    std::exit(2);
  }
  return parsed->shown;
}

// The administrator's server for every user, refused (and logged) when it carries a password.
std::optional<std::string> administratorSetting() {
  std::string source;
  auto server = administratorServer(&source);
  if (!server) return std::nullopt;
  auto parsed = parseServerAddress(*server);
  if (!parsed || (parsed->login && rememberedAddress(parsed->shown) != parsed->shown)) {
    logf("%s: server ignored: %v", source, parsed ? std::string("a password does not belong in a file every user reads")
                                                 : parsed.error());
    return std::nullopt;
  }
  logf("server %s set for every user in %s", loggedValue(parsed->shown), source);
  return parsed->shown;
}

std::optional<std::string> keptPassword(const std::string& key) {
  auto found = os::loadSecret(key);
  if (!found) {
    logf("the secret store gave no password for %s: %v", loggedValue(key), loggedValue(found.error()));
    return std::nullopt;
  }
  return *found;
}

}  // namespace

int main(int argc, char** argv) {
  os::limitHeap();
  if (std::optional<int> code = runDesktopProcess(argc, argv)) return *code;
  const FrameParams params{"client", 8766, "headless mode for tests", true,
                           "start with the tray icon and no window shown",
                           "the server to connect to (it wins over the one remembered); no password"};
  Flags flags = readCommandLine(os::commandLine(argc, argv), params);
  const std::optional<std::string> named = serverFlag(flags);

  if (!flags.noBrowser && restoreExisting(flags.port)) return 0;

  std::string cache = openCacheAndLog(params);
  logLine("VESK-Ставра1 client starting");
  logf(kStartLineFormat, cacheRoot(), flags.noBrowser);

  // Held for the life of the process: main never returns, and every way out ends the process
  // without unwinding.
  std::unique_ptr<Desktop> desktop = makeDesktop();
  ClientWindow window(*desktop);
  KernelState kernel;
  ServerLink link(kernel);
  const std::string settings = settingsFile();
  std::optional<StoredSettings> stored;
  if (!settings.empty()) {
    auto read = readSettings(settings);
    if (!read) logf("settings ignored: %v", loggedValue(read.error()));
    else stored = *read;
  }
  Rememberer rememberer(kernel, settings, [&window](ConnectionState state) { window.showPresence(state); });
  rememberer.startFrom(stored);
  kernel.setObserver(&rememberer);
  window.onSystemResumed([&link] { link.wake(); });
  Router router;
  AssetTree tree(embeddedFiles());
  if (auto built = buildClientRouter(router, tree, kernel, link, window); !built) endStartup(built.error());
  link.start();
  const StartPlan plan = planStart(named ? named : administratorSetting(), stored, keptPassword);
  if (!plan.notice.empty()) kernel.setNotice(plan.notice);
  if (plan.server && plan.connect) link.connectAtStart(*plan.server);
  else if (plan.server) kernel.showAddress(*plan.server);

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
