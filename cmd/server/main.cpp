// The server console: its page, the presence registry clients talk to, host and GPU figures.
#include <chrono>
#include <thread>

#include "cmd/server/api.h"
#include "cmd/server/history.h"
#include "cmd/server/hostinfo.h"
#include "cmd/server/presence.h"
#include "cmd/server/state.h"
#include "shell/browser.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/metrics.h"
#include "shell/os/program.h"
#include "shell/serving.h"
#include "shell/static_files.h"

using namespace vesk;

int main(int argc, char** argv) {
  os::limitHeap();
  // Before anything can ask: the one state record and the processor count.
  server::theServerState();
  server::cpuCount();

  const FrameParams params{"server", 8765, "do not open browser", false};
  Flags flags = readCommandLine(os::commandLine(argc, argv), params);

  openCacheAndLog(params);
  logf("VESK %s shell starting", params.role);

  Router router;
  AssetTree tree(embeddedFiles());
  if (auto built = server::routes(router, server::theServerState(), tree); !built) endStartup(built.error());

  Listener listener = listenOrEnd(flags.port);
  std::string ui = uiAddress(listener.port);
  logf("%s shell ui: %s", params.role, ui);

  if (!flags.noBrowser) std::thread([ui] { openBrowser(ui); }).detach();
  // Sessions whose clients went quiet leave the table within half a minute of their limit.
  server::startSessionSweeper(server::theServerState(), std::chrono::seconds(30));
  // The last hour of host (and, once read from the library, GPU) figures, a sample every 5 s.
  server::startHistorySampler(server::theServerHistory());

  ServeOptions options;
  options.onAnswer = [](int status) { answerCounts.count(status); };
  auto server = serve(listener, router, options);
  if (!server) endStartup(server.error());
  logf("server stopped: %v", server->wait());
  closeLogFile();
  // Handlers may still run on other threads: end without tearing down what they use.
  os::exitNow(0);
}
