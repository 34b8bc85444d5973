#include "cmd/client/kernel_state.h"

#include <algorithm>
#include <vector>

#include "shell/os/random.h"
#include "shell/text.h"
#include "shell/timefmt.h"
#include "shell/version.h"

// Late outcomes: an outcome is stored only while the record still describes the request it came
// from. A connect applies its outcome only if the generation, the address and the held session are
// what they were when it began, so the last connect started wins and a disconnect or clean made
// meanwhile is not undone. A beat applies its outcome only while the record holds the session it
// was sent for, in the same generation, so a beat for an old session never touches a newer one.
// Dropped outcomes record no event; disconnect and clean always apply.

namespace vesk::client {

namespace {

constexpr auto kFirstRetryBound = std::chrono::milliseconds(2000);
constexpr auto kRetryFloor = std::chrono::milliseconds(1000);
constexpr auto kRetryCap = std::chrono::milliseconds(60000);

std::uint64_t seedFromSystem() {
  std::uint64_t seed = 0;
  if (!os::randomBytes(&seed, sizeof seed))
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

// The wall-clock stamp of a steady-clock moment.
std::string stampOf(SteadyTime at) {
  auto wall = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(at - std::chrono::steady_clock::now());
  return rfc3339(localTime(std::chrono::system_clock::to_time_t(wall)));
}

bool sameSession(const std::optional<HeldSession>& held, const HeldSession& s) {
  return held && held->id == s.id && held->server == s.server;
}

}  // namespace

const char* connectionStateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::disconnected:
      return "disconnected";
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::reconnecting:
      return "reconnecting";
    case ConnectionState::error:
      return "error";
  }
  return "disconnected";
}

std::chrono::milliseconds retryWait(unsigned attempt, double unit) {
  auto bound = kFirstRetryBound;
  for (unsigned i = 0; i < attempt && bound < kRetryCap; ++i) bound *= 2;
  bound = std::min(bound, kRetryCap);
  unit = std::clamp(unit, 0.0, 1.0);
  const auto span = static_cast<double>((bound - kRetryFloor).count());
  return kRetryFloor + std::chrono::milliseconds(static_cast<std::int64_t>(span * unit));
}

KernelState::KernelState(std::function<double()> unit) : unit_(std::move(unit)), random_(seedFromSystem()) {}

KernelState::~KernelState() {
  MutexLock lock(mu_);
  while (watchers_ != 0) watchersDone_.wait(mu_);
}

void appendBounded(std::deque<std::string>& ring, std::string line, std::size_t limit) {
  ring.push_back(std::move(line));
  while (ring.size() > limit) ring.pop_front();
}

void KernelState::event(const std::string& message) {
  MutexLock lock(mu_);
  appendBounded(events_, clockNow() + " " + message);
}

Json KernelState::status(bool trayReady) const {
  MutexLock lock(mu_);
  std::vector<Json> events(events_.begin(), events_.end());
  const bool waiting = state_ == ConnectionState::reconnecting && retryAt_;
  return Json::map({
      {"ok", true},
      {"state", connectionStateText(state_)},
      {"server", server_.shown},
      {"session", session_ ? session_->id : std::string()},
      {"error", lastError_},
      {"events", Json::array(std::move(events))},
      {"created_at", createdAt_},
      {"last_seen", lastSeen_},
      {"next_try", waiting ? stampOf(*retryAt_) : std::string()},
      {"notice", notice_},
      {"tray_ready", trayReady},
  });
}

void KernelState::setNotice(std::string text) {
  MutexLock lock(mu_);
  notice_ = std::move(text);
}

ServerAddress KernelState::address() const {
  MutexLock lock(mu_);
  return server_;
}

void KernelState::showAddress(const ServerAddress& server) {
  MutexLock lock(mu_);
  server_ = server;
}

RememberedState KernelState::rememberedLocked(bool connected) const { return RememberedState{server_, connected}; }

void KernelState::announce(ConnectionState state, const std::optional<RememberedState>& remembered) {
  if (!observer_) return;
  observer_->stateChanged(state);
  if (remembered) observer_->remember(*remembered);
}

ConnectTicket KernelState::beginConnect(const ServerAddress& server, bool automatic) {
  ConnectTicket t;
  {
    MutexLock lock(mu_);
    state_ = ConnectionState::connecting;
    server_ = server;
    lastError_.clear();
    attempts_ = 0;
    retryAt_.reset();
    pendingId_.clear();
    t.server = server_;
    t.replaced = session_;
    t.generation = ++generation_;
    t.automatic = automatic;
  }
  event("connecting to " + loggedValue(server.shown));
  announce(ConnectionState::connecting, std::nullopt);
  return t;
}

bool KernelState::currentLocked(const ConnectTicket& t) const {
  const bool sameHeld = (!t.replaced && !session_) || (t.replaced && sameSession(session_, *t.replaced));
  return generation_ == t.generation && server_ == t.server && sameHeld;
}

bool KernelState::stillCurrent(const ConnectTicket& t) const {
  MutexLock lock(mu_);
  return currentLocked(t);
}

bool KernelState::connectFailed(const ConnectTicket& t, const std::string& text, const std::string& eventText) {
  ConnectionState now;
  {
    MutexLock lock(mu_);
    if (!currentLocked(t)) return false;
    lastError_ = text;
    if (t.automatic) {
      state_ = ConnectionState::reconnecting;
      pendingId_ = t.id;
      if (t.firstTry) attempts_ = 0;
      scheduleRetryLocked(std::chrono::steady_clock::now());
    } else {
      state_ = ConnectionState::error;
    }
    now = state_;
  }
  if (t.firstTry) event(eventText);
  announce(now, std::nullopt);
  return true;
}

bool KernelState::accepted(const ConnectTicket& t, const std::string& id) {
  const std::string stamp = rfc3339Now();
  std::optional<RememberedState> remembered;
  {
    MutexLock lock(mu_);
    if (!currentLocked(t)) return false;
    state_ = ConnectionState::connected;
    session_ = HeldSession{id, t.server};
    createdAt_ = lastSeen_ = stamp;
    confirmedAt_ = std::chrono::steady_clock::now();
    lastError_.clear();
    attempts_ = 0;
    retryAt_.reset();
    pendingId_.clear();
    remembered = rememberedLocked(true);
  }
  event("session accepted: " + id);
  announce(ConnectionState::connected, remembered);
  return true;
}

LinkJob KernelState::job() const {
  MutexLock lock(mu_);
  LinkJob j;
  j.generation = generation_;
  if (session_ && (state_ == ConnectionState::connected || state_ == ConnectionState::reconnecting)) {
    j.kind = LinkJob::Kind::beat;
    j.session = *session_;
    if (state_ == ConnectionState::reconnecting) j.retryAt = retryAt_;
  } else if (!session_ && state_ == ConnectionState::reconnecting && retryAt_) {
    j.kind = LinkJob::Kind::connect;
    j.session = HeldSession{pendingId_, server_};
    j.retryAt = retryAt_;
  }
  return j;
}

ConnectTicket KernelState::retryTicket(const LinkJob& job) const {
  ConnectTicket t;
  t.server = job.session.server;
  t.generation = job.generation;
  t.automatic = true;
  t.firstTry = false;
  t.id = job.session.id;
  return t;
}

double KernelState::drawLocked() {
  return unit_ ? unit_() : std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

double KernelState::draw() {
  MutexLock lock(mu_);
  return drawLocked();
}

bool KernelState::holds(const LinkJob& job) const {
  MutexLock lock(mu_);
  return generation_ == job.generation && sameSession(session_, job.session);
}

void KernelState::scheduleRetryLocked(SteadyTime now) {
  retryAt_ = now + retryWait(attempts_, drawLocked());
  ++attempts_;
}

void KernelState::beatSucceeded(const LinkJob& job, bool recreated) {
  const std::string stamp = rfc3339Now();
  bool back = false;
  {
    MutexLock lock(mu_);
    if (generation_ != job.generation || !sameSession(session_, job.session)) return;
    back = state_ == ConnectionState::reconnecting;
    state_ = ConnectionState::connected;
    lastSeen_ = stamp;
    confirmedAt_ = std::chrono::steady_clock::now();
    if (back) {
      lastError_.clear();
      attempts_ = 0;
      retryAt_.reset();
    }
  }
  if (recreated) event("session re-created: " + loggedValue(job.session.id));
  if (back) {
    event("reconnected");
    announce(ConnectionState::connected, std::nullopt);
  }
}

void KernelState::beatFailed(const LinkJob& job, const std::string& error) {
  bool lost = false;
  {
    MutexLock lock(mu_);
    if (generation_ != job.generation || !sameSession(session_, job.session)) return;
    lost = state_ == ConnectionState::connected;
    if (lost) attempts_ = 0;
    state_ = ConnectionState::reconnecting;
    lastError_ = "心跳失败: " + error;
    scheduleRetryLocked(std::chrono::steady_clock::now());
  }
  if (lost) {
    event("heartbeat lost");
    announce(ConnectionState::reconnecting, std::nullopt);
  }
}

void KernelState::closedByServer(const LinkJob& job) {
  std::optional<RememberedState> remembered;
  {
    MutexLock lock(mu_);
    if (generation_ != job.generation || !sameSession(session_, job.session)) return;
    state_ = ConnectionState::disconnected;
    session_.reset();
    lastError_ = kClosedByServer;
    attempts_ = 0;
    retryAt_.reset();
    ++generation_;
    remembered = rememberedLocked(false);
  }
  event("session closed by the server");
  announce(ConnectionState::disconnected, remembered);
}

void KernelState::retryNow() {
  MutexLock lock(mu_);
  if (state_ == ConnectionState::reconnecting && retryAt_) retryAt_ = std::chrono::steady_clock::now();
}

RememberedState KernelState::leaveLocked() {
  state_ = ConnectionState::disconnected;
  session_.reset();
  attempts_ = 0;
  retryAt_.reset();
  pendingId_.clear();
  ++generation_;
  return rememberedLocked(false);
}

std::optional<HeldSession> KernelState::disconnect() {
  std::optional<HeldSession> ended;
  RememberedState remembered;
  {
    MutexLock lock(mu_);
    // The end goes to the current address, also for a session an earlier server accepted.
    if (session_) ended = HeldSession{session_->id, server_};
    remembered = leaveLocked();
  }
  announce(ConnectionState::disconnected, remembered);
  return ended;
}

void KernelState::clean() {
  RememberedState remembered;
  {
    MutexLock lock(mu_);
    lastError_.clear();
    events_.clear();
    remembered = leaveLocked();
  }
  announce(ConnectionState::disconnected, remembered);
}

KernelState::Figures KernelState::figures() const {
  MutexLock lock(mu_);
  return Figures{state_, session_.has_value(), confirmedAt_};
}

KernelState::Holding KernelState::holding(const std::string& id, const std::string& server) const {
  MutexLock lock(mu_);
  return Holding{session_ && session_->id == id && session_->server.shown == server,
                 state_ == ConnectionState::connecting};
}

void KernelState::addWatcher() {
  MutexLock lock(mu_);
  ++watchers_;
}

void KernelState::dropWatcher() {
  // Signalled under the lock: once it is released the record may be gone.
  MutexLock lock(mu_);
  --watchers_;
  watchersDone_.notifyAll();
}

void writeClientMetrics(MetricsWriter& w, const KernelState& kernel) {
  writeBuildInfo(w, kVersion);
  const auto f = kernel.figures();
  const bool connected = f.state == ConnectionState::connected;
  w.gauge("vesk_client_connected", "1 while the server confirms the client's session, else 0.", connected ? 1 : 0);
  w.gauge("vesk_client_reconnecting", "1 while the client tries to get its lost session back, else 0.",
          f.state == ConnectionState::reconnecting ? 1 : 0);
  w.counter("vesk_client_heartbeats_total", "Heartbeats the client has sent.",
            static_cast<double>(kernel.heartbeats.load(std::memory_order_relaxed)));
  w.counter("vesk_client_heartbeat_failures_total", "Heartbeats (and tries while reconnecting) that failed.",
            static_cast<double>(kernel.heartbeatFailures.load(std::memory_order_relaxed)));
  // Left out until a server has confirmed a session, and once none is held: a NaN would be stored
  // as a figure and spoil every max() and avg() over the fleet, while a missing series is what
  // absent() and staleness are made for. While reconnecting it keeps growing.
  if (f.confirmedAt && f.holdsSession) {
    std::chrono::duration<double> age = std::chrono::steady_clock::now() - *f.confirmedAt;
    w.gauge("vesk_client_last_heartbeat_age_seconds",
            "Seconds since the server last confirmed the session (its create or a heartbeat).", age.count());
  }
  writeProcessMetrics(w);
}

}  // namespace vesk::client
