// The server's route table: its API routes beside the shared ones.
#pragma once

#include "cmd/server/server_parts.h"
#include "shell/assets.h"
#include "shell/result.h"
#include "shell/router.h"

namespace vesk::server {

// Adds the API routes, in their fixed order, serving the given parts.
void registerAPI(Router& router, ServerParts& parts);

// The server's whole route table: the API over the parts, then the shared routes and the pages
// of web/server from the tree. The program and the HTTP fuzz target build theirs with it; fails,
// as registerShared does, when the tree has no page folder.
Status routes(Router& router, ServerParts& parts, const AssetTree& tree);

}  // namespace vesk::server
