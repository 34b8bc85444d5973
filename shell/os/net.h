// Sockets the way each OS wants them: the loopback listener and the open-descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shell/result.h"

namespace vesk::os {

// A listening TCP socket on 127.0.0.1:port as a native handle (on Windows one no other listener
// may share); fails when it cannot be had, saying at which step.
Result<std::intptr_t> listenLoopback(int port);

// Lets the process open as many descriptors as the system allows it (Linux: the soft limit
// raised to the hard one); nothing where there is no such limit.
void raiseDescriptorLimit();
// How many descriptors the process may have open (Linux: the soft limit); none where sockets are
// not counted against such a limit.
std::optional<std::size_t> descriptorLimit();

}  // namespace vesk::os
