// The single-instance hand-over: find a running client and ask it to show its window.
#pragma once

#include <cstdint>

namespace vesk::client {

// Probes the 8 ports from basePort; true when a client there agreed to show itself.
// Logs nothing and changes nothing in this process.
bool restoreExisting(std::int64_t basePort);

}  // namespace vesk::client
