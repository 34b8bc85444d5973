// The port search and the UI address.
#include "shell/os/net.h"
#include "shell/serving.h"

namespace vesk {

Result<Listener> portSearch(std::int64_t basePort) {
  for (std::int64_t i = 0; i < 20; ++i) {
    // Port 0 would let the system choose; outside 1..65535 there is nothing to take (and the
    // sum is only formed where it cannot overflow).
    if (basePort > 65535 - i || basePort < 1 - i) continue;
    std::int64_t port = basePort + i;
    auto s = os::listenLoopback(static_cast<int>(port));
    if (!s) continue;
    return Listener{*s, static_cast<int>(port)};
  }
  return failure("no free port");
}

std::string uiAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace vesk
