// The stub action endpoint: it records the action asked for and carries nothing out.
#pragma once

#include <string>
#include <string_view>

#include "cmd/server/log_ring.h"
#include "shell/request.h"

namespace vesk::server {

// The string member "action" of the body; "" for anything else.
std::string readActionName(std::string_view body);

// "/api/server/action": POST records the action in the ring and answers "not_implemented".
void handleAction(LogRing& log, const Request& req, Response& res);

}  // namespace vesk::server
