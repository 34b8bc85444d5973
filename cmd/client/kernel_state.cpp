#include "cmd/client/kernel_state.h"

#include <vector>

#include "shell/timefmt.h"
#include "shell/version.h"


namespace vesk::client {

const char* connectionStateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::disconnected:
      return "disconnected";
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::error:
      return "error";
  }
  return "disconnected";
}

KernelState::~KernelState() {
  std::unique_lock<std::mutex> lock(mu);
  watchersDone.wait(lock, [this] { return watchers == 0; });
}

void appendBounded(std::deque<std::string>& ring, std::string line, std::size_t limit) {
  ring.push_back(std::move(line));
  while (ring.size() > limit) ring.pop_front();
}

void KernelState::event(const std::string& message) {
  std::lock_guard<std::mutex> lock(mu);
  appendBounded(events, clockNow() + " " + message);
}

Json kernelStatus(const KernelState& kernel, bool trayReady) {
  std::lock_guard<std::mutex> lock(kernel.mu);
  std::vector<Json> events(kernel.events.begin(), kernel.events.end());
  return Json::map({
      {"ok", true},
      {"state", connectionStateText(kernel.state)},
      {"server", kernel.serverURL},
      {"session", kernel.session},
      {"error", kernel.lastError},
      {"events", Json::array(std::move(events))},
      {"created_at", kernel.createdAt},
      {"last_seen", kernel.lastSeen},
      {"tray_ready", trayReady},
  });
}

void writeClientMetrics(MetricsWriter& w, const KernelState& kernel) {
  writeBuildInfo(w, kVersion);
  bool connected;
  std::optional<std::chrono::steady_clock::time_point> confirmed;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    connected = kernel.state == ConnectionState::connected;
    confirmed = kernel.confirmedAt;
  }
  w.gauge("vesk_client_connected", "1 while the client holds a session with its server, else 0.", connected ? 1 : 0);
  w.counter("vesk_client_heartbeats_total", "Heartbeats the client has sent.",
            static_cast<double>(kernel.heartbeats.load(std::memory_order_relaxed)));
  w.counter("vesk_client_heartbeat_failures_total", "Heartbeats that failed (the session is then given up).",
            static_cast<double>(kernel.heartbeatFailures.load(std::memory_order_relaxed)));
  // Left out until a server has confirmed a session: a NaN would be stored as a figure and spoil
  // every max() and avg() over the fleet, while a missing series is what absent() and staleness
  // are made for.
  if (confirmed) {
    std::chrono::duration<double> age = std::chrono::steady_clock::now() - *confirmed;
    w.gauge("vesk_client_last_heartbeat_age_seconds",
            "Seconds since the server last confirmed the session (its create or a heartbeat).", age.count());
  }
  writeProcessMetrics(w);
}

}  // namespace vesk::client
