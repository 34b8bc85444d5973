// The server's route table: its API routes beside the shared ones, and its status report.
#pragma once

#include <memory>
#include <string>

#include "cmd/server/state.h"
#include "shell/answers.h"
#include "shell/assets.h"
#include "shell/request.h"
#include "shell/result.h"
#include "shell/router.h"

namespace vesk::server {

// Adds the API routes, in their fixed order, serving the given state.
void registerAPI(Router& router, ServerState& state);
// The same over the process-wide state.
void registerAPI(Router& router);

// The server's whole route table: the API over the state, then the shared routes and the pages
// of web/server from the tree. The program and the HTTP fuzz target build theirs with it; fails,
// as registerShared does, when the tree has no page folder.
Status routes(Router& router, ServerState& state, const AssetTree& tree);

// The report answer: generated_at, gpus, host, ok and sessions, gathered one after the other and
// encoded straight from the records' pieces. It is shared while the table's version and its
// whole-second generated_at stay the same, and by every request that arrives during its build.
std::shared_ptr<const std::string> reportAnswer(ServerState& state);

}  // namespace vesk::server
