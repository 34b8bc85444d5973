// The presence API's routes: create and list on "/api/presence/sessions", heartbeat and close
// below it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/server/presence.h"
#include "shell/request.h"
#include "shell/router.h"

namespace vesk::server {

// The string members of a create body; anything unreadable counts as absent.
CreateFields readCreateBody(std::string_view body);

// What a path below "/api/presence/sessions/" asks for.
struct SessionPath {
  bool heartbeat = false;
  std::string id;
};
SessionPath splitSessionPath(std::string_view path);

// "/api/presence/sessions": GET lists (the whole table, or one page when the query asks for one),
// POST creates (the route serves those two only).
void handleSessions(Presence& presence, const Request& req, Response& res);
// The same route's decision per request, on the I/O thread: a GET's query is read here, once, and
// its answer handed over with what was read. Off the I/O thread go the whole list when its kept
// answer is out of date and a filtered page, which walks the whole table.
Router::Decision decideSessions(Presence& presence, const Request& req);
// "/api/presence/sessions/" and below: heartbeat on any method, DELETE closes; other methods on a
// session get 405 {"ok":false} from here, since what is served depends on the path.
void handleSessionPath(Presence& presence, const Request& req, Response& res);

}  // namespace vesk::server
