/*
 * Reads the action's name once from the body, then uses it for both the log line and the JSON
 * answer.
 */
#include "cmd/server/actions.h"

#include "shell/answers.h"
#include "shell/json_members.h"
#include "shell/text.h"

namespace vesk::server {

std::string readActionName(std::string_view body) {
  return std::move(readStringMembers(body, {"action"})[0]);
}

void handleAction(LogRing& log, const Request& req, Response& res) {
  std::string action = readActionName(req.body);
  // A body without an action is still logged and answered, with an empty name.
  log.add("[ACTION] " + loggedValue(action) + " -> not implemented");
  writeJson(res, Json::map({{"action", action}, {"ok", false}, {"result", "not_implemented"}}));
}

}  // namespace vesk::server
