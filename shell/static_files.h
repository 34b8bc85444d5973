// Static files from the embedded asset tree: the file server (content types, byte ranges) and the
// routes both programs share (/health, /icon.png, /shared.css, the page folder).
#pragma once

#include <string>
#include <string_view>

#include "shell/assets.h"
#include "shell/request.h"
#include "shell/router.h"

namespace vesk {

// The file server over an asset folder ("/" serves index.html, "/index.html" → "./").
Handler fileServer(AssetTree folder);

// Registers "/health", "/icon.png", "/shared.css" and the file server over the page folder.
// Returns false with the error's text when the page folder cannot be taken from the tree.
bool registerShared(Router& router, std::string role, const AssetTree& tree,
                    std::string_view pageFolder, std::string* error);

}  // namespace vesk
