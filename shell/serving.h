// The serving side: the loopback listener, the port search and the HTTP server that runs a
// router, until it is stopped. Only the programs' start-up (and the tests) include it; handlers
// see request.h, router.h and answers.h. The implementation is in shell/serving/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/local_guard.h"
#include "shell/result.h"
#include "shell/router.h"

namespace vesk {

// An open TCP listener on 127.0.0.1.
struct Listener {
  std::intptr_t fd = -1;  // native socket handle
  int port = 0;
};
// Tries base .. base+19; a failure of any kind (in use, denied, not a valid port) counts as taken.
// Fails with "no free port" when every one is.
Result<Listener> portSearch(std::int64_t basePort);
// The UI address "http://127.0.0.1:%d/".
std::string uiAddress(int port);

// The two ends of an accepted connection, as addresses in text form and ports.
struct PeerAddress {
  std::string localAddress;
  int localPort = 0;
  std::string remoteAddress;
  int remotePort = 0;
};

struct ServeOptions {
  int ioThreads = 1;
  // Threads for blocking handlers, started as work comes and ended when idle, and how many
  // requests may wait for one; past that a blocking route answers 503 at once.
  int blockingThreads = 512;
  std::size_t blockingQueue = 256;
  // Bytes of request bodies being read at once, over all connections; past it 503.
  std::size_t bodyBudget = 32u << 20;
  // Bytes of answers taken from a handler but not yet sent, over all connections (an answer that
  // many connections send from one shared copy counts once); past it 503. Answers of up to 4 KiB,
  // which go out with their head, and embedded files are not counted.
  std::size_t answerBudget = 32u << 20;
  // A kept-alive connection with no request for this long is closed.
  std::chrono::milliseconds idleTimeout{60000};
  // Open connections at most; 0: the descriptor limit less a reserve for the program's own
  // files, outgoing calls and library loads. At the cap the longest-idle connection is closed to
  // make room, and with none idle the new one is.
  std::size_t maxConnections = 0;
  // The public names of a reverse proxy in front, besides the local ones (localRequestAllowed).
  std::vector<std::string> allowedHosts = allowedHostsFromEnvironment();
  // Asked once per connection, before its first request is answered: a peer it refuses gets 403
  // for every request on that connection. Unset, every peer is served.
  std::function<bool(const PeerAddress&)> admitPeer;
  // Told the status of every answer as it is written (the programs count them for /metrics).
  // Called on the I/O threads: it must be quick and must not throw.
  std::function<void(int status)> onAnswer;
  // Told why, once, when accepting has failed for good (not after stop()). Called on an I/O
  // thread, so a program whose threads are all busy elsewhere learns of it without waiting.
  std::function<void(const std::string& why)> onEnded;
};

// A running server. Its I/O threads serve until stop(), or until accepting fails for good.
// Dropping it stops it.
class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Stops accepting, closes every connection and waits for the I/O threads to end; handlers
  // under way on the blocking pool finish first (their answers are dropped). Not to be called
  // from a handler.
  void stop();
  // Blocks until the server has ended; answers why: the accept loop's failure, or
  // "accept loop ended" after stop().
  std::string wait();

 private:
  struct Running;
  explicit Server(std::shared_ptr<Running> running);
  friend Result<Server> serve(Listener, const Router&, ServeOptions);
  std::shared_ptr<Running> running_;
};

// Starts serving the router on the listener (which it takes over); fails when the listener
// cannot be used or no thread can be started. The router must outlive the server.
Result<Server> serve(Listener listener, const Router& router, ServeOptions options = {});

}  // namespace vesk
