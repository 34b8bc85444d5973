// The client's route table: every route of the client, in one place.
#pragma once

#include <functional>
#include <string>

#include "cmd/client/kernel_state.h"
#include "cmd/client/server_link.h"
#include "cmd/client/window_control.h"
#include "shell/assets.h"
#include "shell/router.h"
#include "shell/static_files.h"

namespace vesk::client {

// Registers every route of the client in its fixed order: the kernel's on `kernel` and `link`,
// the tray's on `window` (all outlive the router); fails when the page folder is missing from the
// tree.
Status buildClientRouter(Router& router, const AssetTree& tree, KernelState& kernel, ServerLink& link,
                         ClientWindow& window);

}  // namespace vesk::client
