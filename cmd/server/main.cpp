// The server console: its page, the presence registry clients talk to, host and GPU figures.
#include <chrono>

#include "cmd/server/gpu_system.h"
#include "cmd/server/history_sampler.h"
#include "cmd/server/routes.h"
#include "cmd/server/server_parts.h"
#include "shell/browser.h"
#include "shell/deadline.h"
#include "shell/frame.h"
#include "shell/log.h"
#include "shell/metrics.h"
#include "shell/os/program.h"
#include "shell/serving.h"
#include "shell/static_files.h"

using namespace vesk;

int main(int argc, char** argv) {
  os::limitHeap();
  // Before anything can ask: the one record of the server's parts (the processor count among
  // them). Never destroyed: handlers and background threads may use it until the process ends.
  auto* parts = new server::ServerParts(server::systemGpuSources());

  const FrameParams params{"server", 8765, "do not open browser", false};
  Flags flags = readCommandLine(os::commandLine(argc, argv), params);

  openCacheAndLog(params);
  logf("VESK %s shell starting", params.role);

  Router router;
  AssetTree tree(embeddedFiles());
  if (auto built = server::routes(router, *parts, tree); !built) endStartup(built.error());

  Listener listener = listenOrEnd(flags.port);
  std::string ui = uiAddress(listener.port);
  logf("%s shell ui: %s", params.role, ui);

  if (!flags.noBrowser) (void)runDetached([ui] { openBrowser(ui); });
  // Sessions whose clients went quiet leave the table within half a minute of their limit.
  if (Status swept = parts->presence.startSweeper(std::chrono::seconds(30)); !swept)
    logf("presence: no thread for the sweeper: %v", swept.error());
  // The last hour of host (and, once read from the library, GPU) figures, a sample every 5 s.
  if (Status sampled = server::startHistorySampler(parts->history, parts->host, parts->gpus); !sampled)
    logf("history: no thread for the sampler: %v", sampled.error());

  ServeOptions options;
  options.onAnswer = [](int status) { answerCounts.count(status); };
  auto server = serve(listener, router, options);
  if (!server) endStartup(server.error());
  logf("server stopped: %v", server->wait());
  closeLogFile();
  // Handlers may still run on other threads: end without tearing down what they use.
  os::exitNow(0);
}
