// The notification-area icon with the presence badge (tray_badge.h), drawn at run time over the
// program's own icon. Windows only.
#pragma once

#include <windows.h>

#include "cmd/client/desktop/tray.h"

namespace vesk::client {

// A new icon: icon group 1 of `module` at the small-icon size, the look's badge in its corner;
// nullptr when it cannot be made. The caller destroys it.
HICON makeBadgedIcon(HMODULE module, TrayLook look);

}  // namespace vesk::client
