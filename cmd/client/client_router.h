// The client's route table.
#pragma once

#include <functional>
#include <string>

#include "cmd/client/kernel_state.h"
#include "cmd/client/window_control.h"
#include "shell/assets.h"
#include "shell/router.h"
#include "shell/static_files.h"

namespace vesk::client {

// Registers every route of the client in its fixed order, the kernel's on `kernel` and the tray's
// on `window` (both outlive the router); fails when the page folder is missing from the tree.
Status buildClientRouter(Router& router, const AssetTree& tree, KernelState& kernel, ClientWindow& window);

}  // namespace vesk::client
