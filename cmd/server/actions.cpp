#include "cmd/server/actions.h"

#include "shell/json_members.h"
#include "shell/text.h"

namespace vesk::server {

std::string readActionName(std::string_view body) {
  return std::move(readStringMembers(body, {"action"})[0]);
}

void handleLogs(ServerState& state, const Request&, Response& res) {
  // Encoded once per version of the ring and shared by every reader of it.
  writeSharedJson(res, state.logsAnswer());
}

void handleAction(ServerState& state, const Request& req, Response& res) {
  std::string action = readActionName(req.body);
  state.log("[ACTION] " + loggedValue(action) + " -> not implemented");
  writeJson(res, Json::map({{"action", action}, {"ok", false}, {"result", "not_implemented"}}));
}

}  // namespace vesk::server
