// The server's API routes and its status report.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/state.h"
#include "shell/answers.h"
#include "shell/request.h"
#include "shell/router.h"

namespace vesk::server {

// Adds the API routes, in their fixed order, serving the given state.
void registerAPI(Router& router, serverState& state);
// The same over the process-wide state.
void registerAPI(Router& router);

// The report answer: generated_at, gpus, host, ok and sessions, gathered one after the other and
// encoded straight from the records' pieces. It is shared while the table's version and its
// whole-second generated_at stay the same, and by every request that arrives during its build.
std::shared_ptr<const std::string> reportAnswer(serverState& state);

}  // namespace vesk::server
