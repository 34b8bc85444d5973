#include "cmd/server/presence.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "shell/json_members.h"
#include "shell/text.h"
#include "shell/timefmt.h"

namespace vesk::server {

namespace {

constexpr std::string_view kSubtree = "/api/presence/sessions/";
constexpr std::string_view kHeartbeat = "/heartbeat";

void methodNotAllowed(Response& res) { writeJSON(res, Json::map({{"ok", false}}), 405); }

// The list answer: the same bytes as writeJSON over sessionJson records, encoded without building
// a tree (the table may hold many thousands) and kept until the table changes; the answer is sent
// from that shared copy.
void writeSessionList(serverState& state, Response& res) { writeSharedJSON(res, state.sessionListAnswer()); }

}  // namespace

std::string base36(std::uint64_t v) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  size_t i = sizeof buf;
  do {
    buf[--i] = digits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string generatedId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return base36(static_cast<std::uint64_t>(ns.count()));
}

createFields readCreateBody(std::string_view body) {
  auto m = readStringMembers(body, {"id", "name", "kind"});
  return createFields{std::move(m[0]), std::move(m[1]), std::move(m[2])};
}

sessionPath splitSessionPath(std::string_view path) {
  if (path.substr(0, kSubtree.size()) == kSubtree) path.remove_prefix(kSubtree.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  sessionPath out;
  if (path.size() >= kHeartbeat.size() && path.substr(path.size() - kHeartbeat.size()) == kHeartbeat) {
    out.heartbeat = true;
    path.remove_suffix(kHeartbeat.size());
  }
  out.id = std::string(path);
  return out;
}

bool validSessionId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

Result<sessionInfo, refusal> createSession(serverState& state, const createFields& fields) {
  std::string id(trimSpace(fields.id));
  struct bound {
    const char* field;
    std::string_view value;
    std::size_t cap;
  };
  // The refusal names the field, never its value: the value is what was too large.
  for (const bound& b : {bound{"id", id, kMaxSessionIdBytes}, bound{"name", fields.name, kMaxSessionNameBytes},
                         bound{"kind", fields.kind, kMaxSessionKindBytes}}) {
    if (b.value.size() > b.cap) {
      state.log(std::string("[PRESENCE] session refused: ") + b.field + " too long");
      return failureOf(
          refusal{413, std::string("session ") + b.field + " is longer than " + std::to_string(b.cap) + " bytes"});
    }
  }
  if (id.empty()) id = generatedId();
  if (!validSessionId(id)) {
    state.log("[PRESENCE] session " + loggedValue(id) + " refused: id not allowed");
    return failureOf(refusal{400, "session id may hold only letters, digits, '-', '_', '.', ':' and '@', "
                                  "and may not be \".\" or \"..\""});
  }
  std::string stamp = rfc3339Now();
  sessionInfo rec{id, fields.name, fields.kind, stamp, stamp, nullptr, state.clock()};
  refreshWire(rec);
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // A full table still takes a create that replaces one of its records.
    stored = state.sessions.size() < kMaxSessions || state.sessions.contains(id);
    if (stored) {
      state.sessions.insert_or_assign(id, rec);
      state.forgetClose(id);
      ++state.version;
    }
  }
  if (!stored) {
    state.log("[PRESENCE] session " + loggedValue(id) + " refused: table full");
    return failureOf(refusal{503, "session table is full (" + std::to_string(kMaxSessions) + " sessions)"});
  }
  state.log("[PRESENCE] session " + loggedValue(id) + " accepted");
  return rec;
}

heartbeatResult heartbeatSession(serverState& state, const std::string& id) {
  std::string stamp = rfc3339Now();
  auto now = state.clock();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.sessions.find(id);
  if (it == state.sessions.end())
    return state.closedRecently(id, now) ? heartbeatResult::closed : heartbeatResult::unknown;
  it->second.LastSeen = std::move(stamp);
  it->second.seenAt = now;
  refreshWire(it->second);
  ++state.version;
  return heartbeatResult::renewed;
}

void closeSession(serverState& state, const std::string& id) {
  auto now = state.clock();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.sessions.erase(id)) ++state.version;
    // Only an id a create could have stored is remembered: the rest cannot heartbeat a session.
    if (id.size() <= kMaxSessionIdBytes && validSessionId(id)) state.rememberClose(id, now);
  }
  state.log("[PRESENCE] session " + loggedValue(id) + " closed");
}

std::size_t expireSessions(serverState& state, steadyClock::time_point now) {
  // Buckets per slice: a few thousand records, well under a millisecond of holding the lock. A
  // rehash between slices may make this walk miss a record; the next walk takes it.
  constexpr std::size_t kSliceBuckets = 4096;
  std::size_t expired = 0;
  for (std::size_t bucket = 0;;) {
    std::vector<std::string> gone;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      const std::size_t count = state.sessions.bucket_count();
      if (bucket >= count) break;
      const std::size_t end = std::min(count, bucket + kSliceBuckets);
      for (; bucket < end; ++bucket)
        for (auto it = state.sessions.begin(bucket); it != state.sessions.end(bucket); ++it)
          if (now - it->second.seenAt >= state.idleLimit) gone.push_back(it->first);
      // Erasing never rehashes, so the bucket numbers stay valid.
      for (const auto& id : gone) state.sessions.erase(id);
      if (!gone.empty()) ++state.version;
    }
    for (const auto& id : gone) state.log("[PRESENCE] session " + loggedValue(id) + " expired");
    expired += gone.size();
  }
  return expired;
}

void startSessionSweeper(serverState& state, steadyClock::duration period) {
  std::thread([&state, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      expireSessions(state, state.clock());
    }
  }).detach();
}

void handleSessions(serverState& state, const Request& req, Response& res) {
  if (req.method == "GET") {
    writeSessionList(state, res);
    return;
  }
  if (req.method == "POST") {
    auto made = createSession(state, readCreateBody(req.body));
    // Every refusal is an error status: the client takes any 2xx create as its session made.
    if (!made) {
      writeJSON(res, Json::map({{"error", made.error().text}, {"ok", false}}), made.error().status);
      return;
    }
    writeJSON(res, Json::map({{"ok", true}, {"session", sessionJson(*made)}}));
    return;
  }
  methodNotAllowed(res);
}

void handleSessionPath(serverState& state, const Request& req, Response& res) {
  sessionPath p = splitSessionPath(req.path);
  if (p.heartbeat) {
    switch (heartbeatSession(state, p.id)) {
      case heartbeatResult::renewed:
        writeJSON(res, Json::map({{"ok", true}}));
        break;
      case heartbeatResult::closed:
        writeJSON(res, Json::map({{"ok", false}}));
        break;
      case heartbeatResult::unknown:
        // The client creates its session again; one the console disconnected stays closed.
        writeJSON(res, Json::map({{"ok", false}, {"reason", "unknown"}}));
        break;
    }
    return;
  }
  if (req.method == "DELETE") {
    closeSession(state, p.id);
    writeJSON(res, Json::map({{"ok", true}}));
    return;
  }
  methodNotAllowed(res);
}

}  // namespace vesk::server
