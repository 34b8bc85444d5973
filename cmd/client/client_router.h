// The client's route table.
#pragma once

#include <functional>
#include <string>

#include "cmd/client/kernel_state.h"
#include "shell/assets.h"
#include "shell/router.h"
#include "shell/static_files.h"

namespace vesk::client {

// Registers every route of the client in its fixed order, the kernel's on `kernel` (which outlives
// the router) with `trayReady` for the status's "tray_ready"; fails when the page folder is
// missing from the tree.
Status buildClientRouter(Router& router, const AssetTree& tree, KernelState& kernel, std::function<bool()> trayReady);

}  // namespace vesk::client
