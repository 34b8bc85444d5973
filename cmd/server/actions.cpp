#include "cmd/server/actions.h"

#include "shell/json_members.h"

namespace vesk::server {

std::string readActionName(std::string_view body) {
  return std::move(readStringMembers(body, {"action"})[0]);
}

void handleLogs(serverState& state, const Request&, Response& res) {
  Json lines = Json::array();
  for (auto& line : state.logLines()) lines.push(std::move(line));
  Json answer = Json::map({{"ok", true}});
  answer.set("lines", std::move(lines));
  writeJSON(res, answer);
}

void handleAction(serverState& state, const Request& req, Response& res) {
  if (req.method != "POST") {
    writeJSON(res, Json::map({{"ok", false}}), 405);
    return;
  }
  std::string action = readActionName(req.body);
  state.log("[ACTION] " + action + " -> not implemented");
  writeJSON(res, Json::map({{"action", action}, {"ok", false}, {"result", "not_implemented"}}));
}

}  // namespace vesk::server
