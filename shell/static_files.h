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

// The shared routes one by one, for a program that puts its own routes between them:
// "/health" of the role;
void registerHealth(Router& router, std::string role);
// "/icon.png" and "/shared.css" from the tree's web/ folder;
void registerSharedFiles(Router& router, const AssetTree& tree);
// "/", the file server over the page folder; fails when the tree has no such folder.
Status registerPages(Router& router, const AssetTree& tree, std::string_view pageFolder);

// All of them in that order; fails, adding no route, when the page folder is missing.
Status registerShared(Router& router, std::string role, const AssetTree& tree, std::string_view pageFolder);

}  // namespace vesk
