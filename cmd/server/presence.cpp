#include "cmd/server/presence.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "shell/json_members.h"
#include "shell/protocol.h"
#include "shell/text.h"
#include "shell/timefmt.h"

namespace vesk::server {

namespace {


// Below a session the methods depend on the path (a heartbeat takes any), so this route answers
// its own 405, in the router's {"ok":false} form.
void methodNotAllowed(Response& res) { writeJson(res, Json::map({{"ok", false}}), 405); }

// The list answer: the same bytes as writeJson over sessionJson records, encoded without building
// a tree (the table may hold many thousands) and kept until the table changes; the answer is sent
// from that shared copy.
void writeSessionList(ServerState& state, Response& res) { writeSharedJson(res, state.sessionListAnswer()); }

char foldedCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One name or value of a query: '+' is a space, %XX its byte, any other '%' itself.
std::string queryDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigitValue(s[i + 1])) >= 0 && (lo = hexDigitValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// A whole number from 1 to kMaxPageSize, digits only.
bool readPageSize(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
    if (v > kMaxPageSize) return false;
  }
  if (v == 0) return false;
  out = v;
  return true;
}

// The page answer: {"matched":M,"ok":true,"sessions":[...],"total":T}, its keys in ascending
// order as every answer's, the records joined from their pieces outside the lock.
void writeSessionPage(ServerState& state, const SessionQuery& query, Response& res) {
  ServerState::SessionPage page;
  if (query.q.empty()) {
    page = state.pageOfSessions(query.after, query.limit);
  } else {
    const SessionMatcher matcher(query.q);
    page = state.pageOfSessions(query.after, query.limit, std::cref(matcher));
  }
  std::string head = "{\"matched\":" + std::to_string(page.matched) + ",\"ok\":true,\"sessions\":";
  std::string tail = ",\"total\":" + std::to_string(page.total) + "}";
  auto out = std::make_shared<std::string>();
  ServerState::writeWithSessions(*out, head, page.pieces, tail);
  writeSharedJson(res, std::move(out));
}

}  // namespace

Result<SessionQuery> readSessionQuery(std::string_view rawQuery) {
  SessionQuery query;
  bool seenLimit = false, seenAfter = false, seenQ = false;
  std::string limitText;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string name = queryDecoded(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : queryDecoded(part.substr(eq + 1));
    if (name == "limit" && !seenLimit) {
      seenLimit = true;
      limitText = std::move(value);
    } else if (name == "after" && !seenAfter) {
      seenAfter = true;
      query.after = std::move(value);
    } else if (name == "q" && !seenQ) {
      seenQ = true;
      query.q = std::move(value);
    }
  }
  query.paged = seenLimit || seenAfter || seenQ;
  if (seenLimit && !readPageSize(limitText, query.limit))
    return failure("limit must be a whole number from 1 to " + std::to_string(kMaxPageSize));
  if (query.q.size() > kMaxFilterBytes)
    return failure("q is longer than " + std::to_string(kMaxFilterBytes) + " bytes");
  return query;
}

SessionMatcher::SessionMatcher(std::string_view text) : border_(text.size(), 0) {
  needle_.reserve(text.size());
  for (char c : text) needle_.push_back(foldedCase(c));
  for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = static_cast<std::uint16_t>(k);
  }
}

bool SessionMatcher::holds(std::string_view haystack) const {
  const std::size_t m = needle_.size();
  if (m == 0) return true;
  if (haystack.size() < m) return false;
  std::size_t k = 0;
  for (char raw : haystack) {
    const char c = foldedCase(raw);
    while (k > 0 && c != needle_[k]) k = border_[k - 1];
    if (c == needle_[k] && ++k == m) return true;
  }
  return false;
}

bool sessionListBlocks(ServerState& state, const Request& req) {
  if (req.method != "GET") return false;
  auto query = readSessionQuery(req.rawQuery);
  if (!query) return false;  // a refusal costs nothing
  if (!query->paged) return !state.sessionListAnswerReady();
  return !query->q.empty();
}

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

CreateFields readCreateBody(std::string_view body) {
  auto m = readStringMembers(body, {"id", "name", "kind"});
  return CreateFields{std::move(m[0]), std::move(m[1]), std::move(m[2])};
}

SessionPath splitSessionPath(std::string_view path) {
  if (path.substr(0, protocol::kSessionPrefix.size()) == protocol::kSessionPrefix)
    path.remove_prefix(protocol::kSessionPrefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  SessionPath out;
  if (path.size() >= protocol::kHeartbeat.size() && path.substr(path.size() - protocol::kHeartbeat.size()) == protocol::kHeartbeat) {
    out.heartbeat = true;
    path.remove_suffix(protocol::kHeartbeat.size());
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

Result<SessionInfo, CreateRefusal> createSession(ServerState& state, const CreateFields& fields) {
  std::string id(trimSpace(fields.id));
  struct Bound {
    const char* field;
    std::string_view value;
    std::size_t cap;
  };
  // The refusal names the field, never its value: the value is what was too large.
  for (const Bound& b : {Bound{"id", id, kMaxSessionIdBytes}, Bound{"name", fields.name, kMaxSessionNameBytes},
                         Bound{"kind", fields.kind, kMaxSessionKindBytes}}) {
    if (b.value.size() > b.cap) {
      state.log(std::string("[PRESENCE] session refused: ") + b.field + " too long");
      return failureOf(
          CreateRefusal{413, std::string("session ") + b.field + " is longer than " + std::to_string(b.cap) + " bytes"});
    }
  }
  if (id.empty()) id = generatedId();
  if (!validSessionId(id)) {
    state.log("[PRESENCE] session " + loggedValue(id) + " refused: id not allowed");
    return failureOf(CreateRefusal{400, "session id may hold only letters, digits, '-', '_', '.', ':' and '@', "
                                  "and may not be \".\" or \"..\""});
  }
  std::string stamp = rfc3339Now();
  SessionInfo rec{id, fields.name, fields.kind, stamp, stamp, nullptr, state.clock()};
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
    return failureOf(CreateRefusal{503, "session table is full (" + std::to_string(kMaxSessions) + " sessions)"});
  }
  state.log("[PRESENCE] session " + loggedValue(id) + " accepted");
  return rec;
}

HeartbeatResult heartbeatSession(ServerState& state, const std::string& id) {
  std::string stamp = rfc3339Now();
  auto now = state.clock();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.sessions.find(id);
  if (it == state.sessions.end())
    return state.closedRecently(id, now) ? HeartbeatResult::closed : HeartbeatResult::unknown;
  it->second.lastSeen = std::move(stamp);
  it->second.seenAt = now;
  refreshWire(it->second);
  ++state.version;
  return HeartbeatResult::renewed;
}

void closeSession(ServerState& state, const std::string& id) {
  auto now = state.clock();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.sessions.erase(id)) ++state.version;
    // Only an id a create could have stored is remembered: the rest cannot heartbeat a session.
    if (id.size() <= kMaxSessionIdBytes && validSessionId(id)) state.rememberClose(id, now);
  }
  state.log("[PRESENCE] session " + loggedValue(id) + " closed");
}

std::size_t expireSessions(ServerState& state, SteadyClock::time_point now) {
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

void startSessionSweeper(ServerState& state, SteadyClock::duration period) {
  std::thread([&state, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      expireSessions(state, state.clock());
    }
  }).detach();
}

void handleSessions(ServerState& state, const Request& req, Response& res) {
  if (req.method == "GET") {
    auto query = readSessionQuery(req.rawQuery);
    if (!query) {
      writeJson(res, Json::map({{"error", query.error()}, {"ok", false}}), 400);
      return;
    }
    if (query->paged) {
      writeSessionPage(state, *query, res);
      return;
    }
    writeSessionList(state, res);
    return;
  }
  // POST: the router lets no other method through.
  auto made = createSession(state, readCreateBody(req.body));
  // Every refusal is an error status: the client takes any 2xx create as its session made.
  if (!made) {
    writeJson(res, Json::map({{"error", made.error().text}, {"ok", false}}), made.error().status);
    return;
  }
  writeJson(res, Json::map({{"ok", true}, {"session", sessionJson(*made)}}));
}

void handleSessionPath(ServerState& state, const Request& req, Response& res) {
  SessionPath p = splitSessionPath(req.path);
  if (p.heartbeat) {
    switch (heartbeatSession(state, p.id)) {
      case HeartbeatResult::renewed:
        writeJson(res, Json::map({{"ok", true}}));
        break;
      case HeartbeatResult::closed:
        // Told apart from "unknown": the client stops and stays disconnected.
        writeJson(res, Json::map({{"ok", false}, {"reason", "closed"}}));
        break;
      case HeartbeatResult::unknown:
        // The client creates its session again; one the console disconnected stays closed.
        writeJson(res, Json::map({{"ok", false}, {"reason", "unknown"}}));
        break;
    }
    return;
  }
  if (req.method == "DELETE") {
    closeSession(state, p.id);
    writeJson(res, Json::map({{"ok", true}}));
    return;
  }
  methodNotAllowed(res);
}

}  // namespace vesk::server
