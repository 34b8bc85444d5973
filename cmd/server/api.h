// The server's API routes and its status report.
#pragma once

#include "cmd/server/state.h"
#include "shell/answers.h"
#include "shell/request.h"
#include "shell/router.h"

namespace vesk::server {

// Adds the API routes, in their fixed order, serving the given state.
void registerAPI(Router& router, serverState& state);
// The same over the process-wide state.
void registerAPI(Router& router);

// The report: generated_at, gpus, host, ok and sessions, gathered one after the other.
Json statusReport(serverState& state);

}  // namespace vesk::server
