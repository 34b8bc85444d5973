// The HTTP request path in process: the real server (Beast parser, header and body limits,
// local-request guard, router, presence routes, file server) on a loopback listener. Each
// input is sent on a fresh connection and the write side closed; the answer is read to the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/server/actions.h"
#include "cmd/server/presence.h"
#include "cmd/server/state.h"
#include "fuzz/check.h"
#include "shell/assets.h"
#include "shell/request.h"
#include "shell/router.h"
#include "shell/serving.h"
#include "shell/static_files.h"

using namespace vesk;

namespace {

int port = 0;
// The server's parts live as long as the process (globals, so the leak check sees them held).
Router* router;
server::serverState* state;
AssetTree* tree;

void startServer() {
  router = new Router;
  state = new server::serverState;
  router->handle("/api/server/logs", [](const Request& q, Response& r) { server::handleLogs(*state, q, r); });
  router->handle("/api/server/action", [](const Request& q, Response& r) { server::handleAction(*state, q, r); });
  router->handle("/api/presence/sessions", [](const Request& q, Response& r) { server::handleSessions(*state, q, r); });
  router->handle("/api/presence/sessions/", [](const Request& q, Response& r) { server::handleSessionPath(*state, q, r); });
  tree = new AssetTree(embeddedFiles());
  FUZZ_CHECK(registerShared(*router, "server", *tree, "web/server").ok());
  auto listener = portSearch(41000 + getpid() % 20000);
  FUZZ_CHECK(listener.has_value());
  port = listener->port;
  std::thread([l = *listener] { serve(l, *router); }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early (413, 400) and close
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  std::string answer;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Once the request side is closed the server answers what it has and closes too.
      FUZZ_CHECK(n == 0 || errno == ECONNRESET);
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!answer.empty()) FUZZ_CHECK(answer.compare(0, 9, "HTTP/1.1 ") == 0 || answer.compare(0, 9, "HTTP/1.0 ") == 0);
  return 0;
}
