/*
 * Looks for a free loopback port near a wanted one. portSearch walks upward from the base port and
 * has listenOn open, bind and listen on each candidate; the first success ends the walk. Trying
 * the bind itself leaves no gap between finding a port free and holding it.
 */
#include "shell/http.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vesk {

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
const NativeSocket kInvalid = INVALID_SOCKET;
void closeSocket(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
const NativeSocket kInvalid = -1;
void closeSocket(NativeSocket s) { ::close(s); }
#endif

NativeSocket listenOn(int port) {
#ifdef _WIN32
  // A function-local static, so Winsock is started once, on the first call and before the first
  // socket is created.
  static bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
  NativeSocket s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == kInvalid) return kInvalid;
  // Refuse to share the port with another listener.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  NativeSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == kInvalid) return kInvalid;
  int one = 1;
  // Lets a restart bind while old connections on the port linger in TIME_WAIT; on Linux a live
  // listener still makes the bind fail.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
    closeSocket(s);
    return kInvalid;
  }
  return s;
}

}  // namespace

// Base 65530 tries 65530 to 65535 and skips the rest; base -5 tries 1 to 14. The returned socket
// is open and already listening.
std::optional<Listener> portSearch(std::int64_t basePort) {
  for (std::int64_t i = 0; i < 20; ++i) {
    // Port 0 would let the system choose; outside 1..65535 there is nothing to take (and the
    // sum is only formed where it cannot overflow).
    if (basePort > 65535 - i || basePort < 1 - i) continue;
    std::int64_t port = basePort + i;
    NativeSocket s = listenOn(static_cast<int>(port));
    if (s == kInvalid) continue;
    return Listener{static_cast<std::intptr_t>(s), static_cast<int>(port)};
  }
  return std::nullopt;
}

}  // namespace vesk
