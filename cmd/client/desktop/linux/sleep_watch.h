// Hearing the machine wake from sleep on Linux: logind's PrepareForSleep(false) on the system bus.
#pragma once

#include "cmd/client/desktop/desktop.h"

namespace vesk::client {

// The thread's body, for the life of the process: tells `events` each time logind says the
// machine woke. With no system bus at all it ends at once without a word (and without loading
// GLib); a bus that should be there but cannot be reached is said in one log line.
void watchResume(DesktopEvents& events);

}  // namespace vesk::client
