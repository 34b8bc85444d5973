// The log-ring endpoint and the stub action endpoint.
#pragma once

#include <string>
#include <string_view>

#include "cmd/server/state.h"
#include "shell/answers.h"
#include "shell/request.h"

namespace vesk::server {

// The string member "action" of the body; "" for anything else.
std::string readActionName(std::string_view body);

// "/api/server/logs", any method.
void handleLogs(ServerState& state, const Request& req, Response& res);
// "/api/server/action": POST records the action and carries nothing out.
void handleAction(ServerState& state, const Request& req, Response& res);

}  // namespace vesk::server
