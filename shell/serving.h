// The serving side: the loopback listener, the port search and the HTTP server that runs a
// router. Only the programs' start-up includes it; handlers see request.h, router.h and answers.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/router.h"

namespace vesk {

// An open TCP listener on 127.0.0.1.
struct Listener {
  std::intptr_t fd = -1;  // native socket handle
  int port = 0;
};
// Tries base .. base+19; a failure of any kind (in use, denied, not a valid port) counts as taken.
std::optional<Listener> portSearch(std::int64_t basePort);
// The UI address "http://127.0.0.1:%d/".
std::string uiAddress(int port);

struct ServeOptions {
  int ioThreads = 1;
  // Threads for blocking handlers, started as work comes and ended when idle, and how many
  // requests may wait for one; past that a blocking route answers 503 at once.
  int blockingThreads = 512;
  std::size_t blockingQueue = 256;
  // Bytes of request bodies being read at once, over all connections; past it 503.
  std::size_t bodyBudget = 32u << 20;
};
// Serves until accepting fails; returns that error's text. Only this file's implementation sees
// Boost.Asio/Beast.
std::string serve(Listener listener, const Router& router, ServeOptions options = {});

}  // namespace vesk
