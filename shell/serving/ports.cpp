// The port search and the UI address.
#include "shell/os/net.h"
#include "shell/serving.h"

namespace vesk {

std::optional<Listener> portSearch(std::int64_t basePort) {
  for (std::int64_t i = 0; i < 20; ++i) {
    // Port 0 would let the system choose; outside 1..65535 there is nothing to take (and the
    // sum is only formed where it cannot overflow).
    if (basePort > 65535 - i || basePort < 1 - i) continue;
    std::int64_t port = basePort + i;
    std::intptr_t s = os::listenLoopback(static_cast<int>(port));
    if (s == -1) continue;
    return Listener{s, static_cast<int>(port)};
  }
  return std::nullopt;
}

std::string uiAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace vesk
