// One request and answer on a connection, the parts that do not depend on the stream: the
// connection limits and times, what all connections of a server share, the handler call, the
// refusals and the answer's head as it goes on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/router.h"
#include "shell/serving.h"
#include "shell/serving/limits.h"

namespace vesk::serving {

inline constexpr auto kHeaderLimit = std::chrono::seconds(5);
// Request line and headers; chunk-size lines and trailers count against the same budget.
inline constexpr std::uint32_t kHeaderBytes = 1 << 16;
// Unparsed input a connection may hold: a whole header, or one chunk-size line or trailer section,
// must fit. Past it the request is refused instead of the buffer growing.
inline constexpr std::size_t kReadBuffer = kHeaderBytes + 16384;
inline constexpr std::size_t kFirstRead = 1024;   // bytes asked for when a kept-alive connection wakes
inline constexpr std::size_t kInlineBody = 4096;  // bodies up to this size go out in the head's buffer
// A request's body must arrive, and an answer be taken, within these: a peer that stalls
// otherwise holds its buffers (and a large answer) for ever.
inline constexpr auto kBodyTime = std::chrono::seconds(30);
inline constexpr auto kWriteTime = std::chrono::seconds(60);
inline constexpr auto kLinger = std::chrono::seconds(2);  // how long a refused request's rest is drained
inline constexpr std::size_t kLingerBytes = 16u << 20;     // and at most how much of it

// What every connection of one server shares. Each connection holds it, so it lives as long as
// the last of them, wherever that one ends (an I/O thread, a pool thread).
struct ServingContext {
  ServingContext(const Router& router, const ServeOptions& options);

  const Router& router;  // outlives the server: the program's (or the test's) own
  BlockingPool pool;
  BodyBudget bodies;
  AnswerBudget answers;
  ConnectionTable connections;
  std::chrono::milliseconds idleTimeout;
  std::vector<std::string> allowedHosts;
  std::function<bool(const PeerAddress&)> admitPeer;
  std::function<void(int status)> onAnswer;
};

// The handler's answer. One that throws must not take the program down: the request gets a 500,
// and closeAfter says the connection is to be closed after it.
struct HandlerAnswer {
  Response res;
  bool closeAfter = false;
};
HandlerAnswer callHandler(const Router::Plan& plan, const Request& req);

// Every worker is busy and the queue is full (or the answers waiting to be sent fill their
// budget): say so now rather than queue without end. 503 {"ok":false,"error":why}, Retry-After 1.
Response busyAnswer(const char* why = "too many requests in progress, try again later");

// The plain-text answer to a request that is not read on (400, 403, 413, 431, 503); the
// connection closes after it.
Response refusal(int status, std::string text);

// The answer's head, into out (cleared first): status line, the handler's headers, Date,
// Content-Length (unless noBody) and the Connection header the keep-alive choice calls for.
void writeHead(std::string& out, const Response& res, unsigned version, bool keep, bool noBody,
               std::size_t bodySize);

// A status that carries no body (1xx, 204, 304).
inline bool statusHasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace vesk::serving
