// The presence API's routes: create and list on "/api/presence/sessions", heartbeat and close
// below it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/server/presence.h"
#include "shell/request.h"

namespace vesk::server {

// The string members of a create body; anything unreadable counts as absent.
CreateFields readCreateBody(std::string_view body);

// What a path below "/api/presence/sessions/" asks for.
struct SessionPath {
  bool heartbeat = false;
  std::string id;
};
SessionPath splitSessionPath(std::string_view path);

// True when a GET of "/api/presence/sessions" is better answered off the I/O thread: the whole list
// when its kept answer is out of date, and a filtered page, which walks the whole table.
bool sessionListBlocks(Presence& presence, const Request& req);

// "/api/presence/sessions": GET lists (the whole table, or one page when the query asks for one),
// POST creates (the route serves those two only).
void handleSessions(Presence& presence, const Request& req, Response& res);
// "/api/presence/sessions/" and below: heartbeat on any method, DELETE closes; other methods on a
// session get 405 {"ok":false} from here, since what is served depends on the path.
void handleSessionPath(Presence& presence, const Request& req, Response& res);

}  // namespace vesk::server
