#include "cmd/client/kernel_state.h"

#include <vector>

#include "cmd/client/desktop/desktop.h"
#include "shell/timefmt.h"

namespace vesk::client {

kernelState kernel;

void appendBounded(std::deque<std::string>& ring, std::string line, std::size_t limit) {
  ring.push_back(std::move(line));
  while (ring.size() > limit) ring.pop_front();
}

void kernelState::event(const std::string& message) {
  std::lock_guard<std::mutex> lock(mu);
  appendBounded(events, clockNow() + " " + message);
}

Json kernelStatus() {
  std::lock_guard<std::mutex> lock(kernel.mu);
  std::vector<Json> events(kernel.events.begin(), kernel.events.end());
  return Json::map({
      {"ok", true},
      {"state", kernel.state},
      {"server", kernel.serverURL},
      {"session", kernel.session},
      {"error", kernel.lastError},
      {"events", Json::array(std::move(events))},
      {"created_at", kernel.createdAt},
      {"last_seen", kernel.lastSeen},
      {"tray_ready", trayReady.load()},
  });
}

void statusRoute(const Request&, Response& res) { writeJSON(res, kernelStatus()); }

}  // namespace vesk::client
