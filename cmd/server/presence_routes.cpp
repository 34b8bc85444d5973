#include "cmd/server/presence_routes.h"

#include "cmd/server/session_matcher.h"
#include "cmd/server/session_query.h"
#include "shell/answers.h"
#include "shell/json_members.h"
#include "shell/json_writer.h"
#include "shell/protocol.h"

namespace vesk::server {

namespace {

// Below a session the methods depend on the path (a heartbeat takes any), so this route answers
// its own 405, in the router's {"ok":false} form.
void methodNotAllowed(Response& res) { writeJson(res, Json::map({{"ok", false}}), 405); }

// The page answer: {"matched":M,"ok":true,"sessions":[...],"total":T}, the records joined from
// their pieces outside the lock.
void writeSessionPage(Presence& presence, const SessionQuery& query, Response& res) {
  SessionPage page;
  if (query.q.empty()) {
    page = presence.page(query.after, query.limit);
  } else {
    const SessionMatcher matcher(query.q);
    page = presence.page(query.after, query.limit, std::cref(matcher));
  }
  auto out = std::make_shared<std::string>();
  readyBuffer(*out, sessionArrayBytes(page.pieces) + 64);
  JsonWriter w(*out);
  w.beginMap().member("matched", page.matched).member("ok", true).key("sessions");
  writeSessionArray(w, page.pieces);
  w.member("total", page.total).endObject();
  out->push_back('\n');
  writeSharedJson(res, std::move(out));
}

// A GET of the list once its query is read: the refusal of a bad one, the whole list from its one
// kept copy, or a page.
void listSessions(Presence& presence, const Result<SessionQuery>& query, Response& res) {
  if (!query) {
    writeJson(res, Json::map({{"error", query.error()}, {"ok", false}}), 400);
    return;
  }
  if (!query->paged) writeSharedJson(res, presence.listAnswer());
  else writeSessionPage(presence, *query, res);
}

}  // namespace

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

void handleSessions(Presence& presence, const Request& req, Response& res) {
  if (req.method == "GET") {
    listSessions(presence, readSessionQuery(req.rawQuery), res);
    return;
  }
  // POST: the router lets no other method through.
  auto made = presence.create(readCreateBody(req.body));
  // Every refusal is an error status: the client takes any 2xx create as its session made.
  if (!made) {
    writeJson(res, Json::map({{"error", made.error().text}, {"ok", false}}), made.error().status);
    return;
  }
  writeJson(res, Json::map({{"ok", true}, {"session", sessionJson(*made)}}));
}

Router::Decision decideSessions(Presence& presence, const Request& req) {
  if (req.method != "GET") return {};  // a create: the route's own handler, at once
  auto query = readSessionQuery(req.rawQuery);
  // A refusal costs nothing to send.
  const bool blocks = query && (query->paged ? !query->q.empty() : !presence.listAnswerReady());
  return {blocks ? Blocking::Yes : Blocking::No,
          [p = &presence, query = std::move(query)](const Request&, Response& res) { listSessions(*p, query, res); }};
}

void handleSessionPath(Presence& presence, const Request& req, Response& res) {
  SessionPath p = splitSessionPath(req.path);
  if (p.heartbeat) {
    switch (presence.heartbeat(p.id)) {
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
    presence.close(p.id);
    writeJson(res, Json::map({{"ok", true}}));
    return;
  }
  methodNotAllowed(res);
}

}  // namespace vesk::server
