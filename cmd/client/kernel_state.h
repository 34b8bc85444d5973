// The client's connection record (main makes it and passes it to what needs it): its state and
// the session it holds, the moves between states, the retry schedule of a lost session, the event
// ring and the status snapshot. Every move takes the record's lock itself, for copies and stores
// only; none is ever held across a request to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "shell/credentials.h"
#include "shell/json.h"
#include "shell/metrics.h"
#include "shell/mutex.h"

namespace vesk::client {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8765";
inline constexpr std::size_t kEventLimit = 80;

// The error a session the console closed leaves: the server ended it, and it is not retried.
inline constexpr const char* kClosedByServer = "服务器已关闭此会话: 控制台断开了连接，不会自动重连";

enum class ConnectionState { disconnected, connecting, connected, reconnecting, error };

// The state as the status answer names it: "disconnected", "connecting", "connected",
// "reconnecting", "error".
const char* connectionStateText(ConnectionState state);

using SteadyTime = std::chrono::steady_clock::time_point;

// A server's address as it may be shown (a password in it is "***"), with the login it carried
// kept apart, in memory only, for the requests to that server.
struct ServerAddress {
  std::string shown = kDefaultServer;
  std::optional<BasicLogin> login;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// The session the client holds and the server that accepted it: the address moves on with a
// failed connect, the session does not.
struct HeldSession {
  std::string id;
  ServerAddress server;
};

// How long a lost session waits before try number `attempt` (0 for the first), for `unit` drawn
// evenly from [0, 1): between 1 s and a bound of 2 s that doubles with each try up to 60 s, the
// whole span open to the draw, so that a fleet that lost its server together comes back spread.
std::chrono::milliseconds retryWait(unsigned attempt, double unit);

// What the link has to do next, copied out of the record.
struct LinkJob {
  enum class Kind { none, beat, connect } kind = Kind::none;
  HeldSession session;  // beat: the session and its server; connect: the server and the id to create
  std::uint64_t generation = 0;
  // Reconnecting: when the next try is due (otherwise a beat waits for the ticker).
  std::optional<SteadyTime> retryAt;
};

// A connect's view of the record when it began, against which its outcome is applied.
struct ConnectTicket {
  ServerAddress server;
  std::optional<HeldSession> replaced;  // the session the record held when it began
  std::uint64_t generation = 0;
  bool automatic = false;  // made by the client itself: a failure is retried, not shown as an error
  bool firstTry = true;
  std::string id;  // the session id it creates; a retry creates the same one
};

// What the client remembers across starts: the server it was last connected to (the address as
// shown, without a password) and whether it was left connected.
struct RememberedState {
  ServerAddress server;
  bool connected = false;
};

// Told of changes, after the record's lock is released, on the thread that made them; quick.
class KernelObserver {
 public:
  virtual void stateChanged(ConnectionState state) = 0;
  virtual void remember(const RememberedState& state) = 0;

 protected:
  ~KernelObserver() = default;
};

class KernelState {
 public:
  // `unit` draws the retry waits' randomness from [0, 1); by default from a generator seeded by
  // the system's random source.
  explicit KernelState(std::function<double()> unit = {});
  // Waits for the background deletes still watching this record.
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  // Set once by main before any other thread touches the record.
  void setObserver(KernelObserver* observer) { observer_ = observer; }

  // Appends "hh:mm:ss message" to the ring.
  void event(const std::string& message) EXCLUDES(mu_);
  // The snapshot of "/api/client/status"; `trayReady` is its "tray_ready".
  Json status(bool trayReady) const EXCLUDES(mu_);
  // A line for the page beside the error (the password could not be kept, must be typed again);
  // "" clears it.
  void setNotice(std::string text) EXCLUDES(mu_);

  // The record's current address, with the login it holds.
  ServerAddress address() const EXCLUDES(mu_);
  // Takes the address without connecting (a remembered server the client does not connect to at
  // start), so the page offers it.
  void showAddress(const ServerAddress& server) EXCLUDES(mu_);

  // A connect begins: "connecting", the address taken, the error emptied, the event recorded.
  ConnectTicket beginConnect(const ServerAddress& server, bool automatic) EXCLUDES(mu_);
  // True while nothing has replaced the record since the ticket was made.
  bool stillCurrent(const ConnectTicket& ticket) const EXCLUDES(mu_);
  // A connect failed: "error" with the text (a typed one), or, for an automatic one,
  // "reconnecting" with the next try scheduled. The event is recorded for the first failure only.
  // False when the outcome came too late to apply.
  bool connectFailed(const ConnectTicket& ticket, const std::string& text, const std::string& eventText) EXCLUDES(mu_);
  // The server accepted the session: "connected" with it.
  bool accepted(const ConnectTicket& ticket, const std::string& id) EXCLUDES(mu_);

  // What to do next.
  LinkJob job() const EXCLUDES(mu_);
  // A ticket for the retried connect of a job of kind connect.
  ConnectTicket retryTicket(const LinkJob& job) const;
  // Outcomes of a beat (or a try while reconnecting) for the job's session; each is dropped when
  // the record no longer holds that session.
  void beatSucceeded(const LinkJob& job, bool recreated) EXCLUDES(mu_);
  void beatFailed(const LinkJob& job, const std::string& error) EXCLUDES(mu_);
  void closedByServer(const LinkJob& job) EXCLUDES(mu_);
  // The next try, if one is waiting, falls due now (the machine woke from sleep).
  void retryNow() EXCLUDES(mu_);
  // True while the record holds the job's session, in the job's generation.
  bool holds(const LinkJob& job) const EXCLUDES(mu_);
  // A number drawn evenly from [0, 1), as the retry waits draw theirs.
  double draw() EXCLUDES(mu_);

  // The user's disconnect: "disconnected"; the session it held (with the current address, where
  // its end is sent), if any.
  std::optional<HeldSession> disconnect() EXCLUDES(mu_);
  // The user's clean: "disconnected", session, error and ring emptied; nothing is sent.
  void clean() EXCLUDES(mu_);

  // The record as the figures see it.
  struct Figures {
    ConnectionState state = ConnectionState::disconnected;
    bool holdsSession = false;
    std::optional<SteadyTime> confirmedAt;
  };
  Figures figures() const EXCLUDES(mu_);

  // For a background delete of a session no record holds any more (deleteInBackground): true
  // while `id` is the session held on `server`, or a connect is still under way that may make it.
  struct Holding {
    bool held = false;
    bool connecting = false;
  };
  Holding holding(const std::string& id, const std::string& server) const EXCLUDES(mu_);
  void addWatcher() EXCLUDES(mu_);
  void dropWatcher() EXCLUDES(mu_);

  // Heartbeats sent, and those of them that failed; counted without the lock.
  std::atomic<std::uint64_t> heartbeats{0};
  std::atomic<std::uint64_t> heartbeatFailures{0};

 private:
  // Schedules the next try after a failure.
  void scheduleRetryLocked(SteadyTime now) REQUIRES(mu_);
  double drawLocked() REQUIRES(mu_);
  // True while nothing has replaced the record since the ticket was made.
  bool currentLocked(const ConnectTicket& ticket) const REQUIRES(mu_);
  // After the lock is released: tell the observer.
  void announce(ConnectionState state, const std::optional<RememberedState>& remembered);
  RememberedState rememberedLocked(bool connected) const REQUIRES(mu_);
  // The user left: "disconnected", no session, no retry, a new generation; what to remember.
  RememberedState leaveLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  ConnectionState state_ GUARDED_BY(mu_) = ConnectionState::disconnected;
  ServerAddress server_ GUARDED_BY(mu_);
  std::optional<HeldSession> session_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  std::string notice_ GUARDED_BY(mu_);
  std::deque<std::string> events_ GUARDED_BY(mu_);
  std::string createdAt_ GUARDED_BY(mu_);
  std::string lastSeen_ GUARDED_BY(mu_);
  // Bumped by every connect, disconnect and clean, so an outcome can tell it was overtaken.
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  // When the server last confirmed the session (its create or a heartbeat); unset before that.
  std::optional<SteadyTime> confirmedAt_ GUARDED_BY(mu_);
  // Reconnecting: the tries made so far and when the next is due; a pending automatic connect
  // keeps the id it will create.
  unsigned attempts_ GUARDED_BY(mu_) = 0;
  std::optional<SteadyTime> retryAt_ GUARDED_BY(mu_);
  std::string pendingId_ GUARDED_BY(mu_);
  std::function<double()> unit_ GUARDED_BY(mu_);
  std::mt19937_64 random_ GUARDED_BY(mu_);
  // Background deletes that still read this record; signalled under mu_ as each stops.
  std::size_t watchers_ GUARDED_BY(mu_) = 0;
  CondVar watchersDone_;
  KernelObserver* observer_ = nullptr;
};

// Appends a line and drops the oldest ones beyond the limit.
void appendBounded(std::deque<std::string>& ring, std::string line, std::size_t limit = kEventLimit);

// The client's Prometheus figures: build, connection, heartbeats, process.
void writeClientMetrics(MetricsWriter& w, const KernelState& kernel);

}  // namespace vesk::client
