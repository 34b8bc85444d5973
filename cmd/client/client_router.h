// The client's route table.
#pragma once

#include <string>

#include "cmd/client/window_control.h"
#include "shell/assets.h"
#include "shell/router.h"
#include "shell/static_files.h"

namespace vesk::client {

// Registers every route of the client in its fixed order; fails when the page folder is missing
// from the tree.
Status buildClientRouter(Router& router, const AssetTree& tree, ClientWindow& window);

}  // namespace vesk::client
