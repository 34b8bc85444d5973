#include "cmd/server/presence.h"

#include <chrono>

#include "cmd/server/text.h"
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
  createFields f;
  JsonParse parsed = decodeFirstJSON(body);
  if (!parsed.ok || !parsed.value.isObject()) return f;
  f.id = parsed.value.stringMember("id");
  f.name = parsed.value.stringMember("name");
  f.kind = parsed.value.stringMember("kind");
  return f;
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

sessionInfo createSession(serverState& state, const createFields& fields) {
  std::string id(trimSpace(fields.id));
  if (id.empty()) id = generatedId();
  std::string stamp = rfc3339Now();
  sessionInfo rec{id, fields.name, fields.kind, stamp, stamp, nullptr};
  refreshWire(rec);
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.sessions.insert_or_assign(id, rec);
    ++state.version;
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
    sessionInfo rec = createSession(state, readCreateBody(req.body));
    writeJSON(res, Json::map({{"ok", true}, {"session", sessionJson(rec)}}));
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
