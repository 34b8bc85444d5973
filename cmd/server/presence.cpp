#include "cmd/server/presence.h"

#include <chrono>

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
void writeSessionList(serverState& state, Response& res) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = 200;
  auto answer = state.sessionListAnswer();
  res.body.clear();
  res.staticBody = *answer;
  res.bodyOwner = std::move(answer);
}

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
  std::string stamp = rfc3339Now();
  sessionInfo rec{id, fields.name, fields.kind, stamp, stamp, nullptr};
  refreshWire(rec);
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // A full table still takes a create that replaces one of its records.
    stored = state.sessions.size() < kMaxSessions || state.sessions.contains(id);
    if (stored) {
      state.sessions.insert_or_assign(id, rec);
      ++state.version;
    }
  }
  if (!stored) {
    state.log("[PRESENCE] session " + id + " refused: table full");
    return failureOf(refusal{503, "session table is full (" + std::to_string(kMaxSessions) + " sessions)"});
  }
  state.log("[PRESENCE] session " + id + " accepted");
  return rec;
}

bool heartbeatSession(serverState& state, const std::string& id) {
  std::string stamp = rfc3339Now();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.sessions.find(id);
  if (it == state.sessions.end()) return false;
  it->second.LastSeen = std::move(stamp);
  refreshWire(it->second);
  ++state.version;
  return true;
}

void closeSession(serverState& state, const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.sessions.erase(id)) ++state.version;
  }
  state.log("[PRESENCE] session " + id + " closed");
}

void handleSessions(serverState& state, const Request& req, Response& res) {
  if (req.method == "GET") {
    writeSessionList(state, res);
    return;
  }
  if (req.method == "POST") {
    auto made = createSession(state, readCreateBody(req.body));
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
    writeJSON(res, Json::map({{"ok", heartbeatSession(state, p.id)}}));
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
