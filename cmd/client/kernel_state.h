// The client's connection record (main makes it and passes it to what needs it), its event ring,
// its state's names and the status snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "shell/credentials.h"
#include "shell/json.h"
#include "shell/metrics.h"

namespace vesk::client {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8765";
inline constexpr std::size_t kEventLimit = 80;

enum class ConnectionState { disconnected, connecting, connected, error };

// The state as the status answer names it: "disconnected", "connecting", "connected", "error".
const char* connectionStateText(ConnectionState state);

struct KernelState {
  // Waits for the background deletes still watching this record (see deleteInBackground).
  ~KernelState();

  // Guards the fields below, up to the heartbeat counters; held only for copies and stores.
  mutable std::mutex mu;
  ConnectionState state = ConnectionState::disconnected;
  // The address as it may be shown (a password in it is "***"); the login it carried is kept
  // apart, in memory only, for the requests to that server.
  std::string serverURL = kDefaultServer;
  std::optional<BasicLogin> login;
  std::string session;
  // The server that accepted `session`, and its login: serverURL moves on with a failed connect,
  // the session does not.
  std::string sessionServer;
  std::optional<BasicLogin> sessionLogin;
  std::string lastError;
  std::deque<std::string> events;
  std::string createdAt;
  std::string lastSeen;
  // Bumped by every connect, disconnect and clean, so a connect outcome can tell it was overtaken.
  std::uint64_t generation = 0;
  // When the server last confirmed the session (its create or a heartbeat); unset before that.
  std::optional<std::chrono::steady_clock::time_point> confirmedAt;
  // Background deletes that still read this record; `watchersDone` is signalled, under mu, as
  // each of them stops reading it.
  std::size_t watchers = 0;
  std::condition_variable watchersDone;

  // Heartbeats sent, and those of them that failed; counted without the lock.
  std::atomic<std::uint64_t> heartbeats{0};
  std::atomic<std::uint64_t> heartbeatFailures{0};

  // Appends "hh:mm:ss message"; takes mu itself.
  void event(const std::string& message);
};

// Appends a line and drops the oldest ones beyond the limit.
void appendBounded(std::deque<std::string>& ring, std::string line, std::size_t limit = kEventLimit);

// The nine-member snapshot of "/api/client/status"; `trayReady` is its "tray_ready".
Json kernelStatus(const KernelState& kernel, bool trayReady);

// The client's Prometheus figures: build, connection, heartbeats, process.
void writeClientMetrics(MetricsWriter& w, const KernelState& kernel);

}  // namespace vesk::client
