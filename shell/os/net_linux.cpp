/*
 * Opens the loopback listener and manages the descriptor limit; descriptorLimit reads the same
 * soft limit that raiseDescriptorLimit changes, so it reports the raised figure only when called
 * afterwards.
 */
#include "shell/os/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::os {

Result<std::intptr_t> listenLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failure("no socket to be had");
  // Lets a restart bind the port while connections of the previous run still sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
    ::close(s);
    return failure("127.0.0.1:" + std::to_string(port) + " cannot be listened on");
  }
  return s;
}

void raiseDescriptorLimit() {
  rlimit rl{};
  // Raising the soft limit up to the hard one needs no privilege: 1024 of 4096 becomes 4096.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::optional<std::size_t> descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace vesk::os
