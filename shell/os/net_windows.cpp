/*
 * Opens the loopback listener through Winsock, which the first call starts for the whole process,
 * and reports no descriptor limit.
 */
#include "shell/os/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vesk::os {

Result<std::intptr_t> listenLoopback(int port) {
  // The static's initialiser runs once even when threads race here; if startup fails, WSASocketW
  // fails too and the caller gets that failure.
  static bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return failure("no socket to be had");
  // Refuse to share the port with another listener.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Until it is returned the socket belongs to this function, so a failed bind or listen has to
  // close it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
    ::closesocket(s);
    return failure("127.0.0.1:" + std::to_string(port) + " cannot be listened on");
  }
  return static_cast<std::intptr_t>(s);
}

// Windows has no per-process descriptor limit to raise.
void raiseDescriptorLimit() {}

std::optional<std::size_t> descriptorLimit() { return std::nullopt; }

}  // namespace vesk::os
