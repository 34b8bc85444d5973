#include "cmd/server/actions.h"

namespace vesk::server {

std::string readActionName(std::string_view body) {
  JsonParse parsed = decodeFirstJSON(body);
  if (!parsed.ok || !parsed.value.isObject()) return {};
  return parsed.value.stringMember("action");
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
