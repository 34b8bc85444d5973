// The local UI server: a request view, an answer, the router, the shared routes and serving.
// Only http_server.cpp sees Boost.Asio/Beast.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.h"
#include "shell/json.h"

namespace vesk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, case preserved
  std::string target;  // raw request target
  std::string path;    // decoded path
  std::string rawQuery;
  HeaderList headers;
  std::string body;
  // First header of that name (case-insensitive), or "".
  std::string_view header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Zero-copy body, used when non-empty and body is empty: bytes that outlive the answer (the
  // embedded files) or that bodyOwner keeps alive until they are written.
  std::string_view staticBody;
  std::shared_ptr<const void> bodyOwner;
  // Replaces every earlier header of that name.
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Handlers that may wait (child processes, outbound requests, window operations) are
// registered as blocking and run off the I/O thread, so they never delay other requests.
enum class Blocking { No, Yes };

// The largest request body a route accepts; the routes read at most a few short JSON strings.
// A larger body is refused with 413 before it is read.
inline constexpr std::uint64_t kMaxRequestBody = 64 * 1024;

class Router {
 public:
  // A pattern not ending in "/" matches the path exactly; one ending in "/" matches its whole
  // subtree; "/" matches what nothing else does. The method is not looked at.
  void handle(std::string pattern, Handler handler, Blocking blocking = Blocking::No,
              std::uint64_t maxBody = kMaxRequestBody);

  struct Route {
    std::string pattern;
    Handler handler;
    Blocking blocking;
    std::uint64_t maxBody;
  };
  // The route for a clean path, or nullptr.
  const Route* match(std::string_view path) const;
  // Full dispatch, including the redirect of unclean paths.
  void serve(const Request& req, Response& res) const;
  // True when the request goes to a blocking handler.
  bool blocks(const Request& req) const;
  // The largest body the route of that path accepts.
  std::uint64_t maxBody(std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Cleans a URL path the way the router does: "." and ".." segments and doubled slashes go,
// a trailing slash stays.
std::string cleanPath(std::string_view path);
// True when cleanPath would leave the path as it is (checked without building anything).
bool isCleanPath(std::string_view path);

// writeJSON: content type, status, compact JSON and one line feed.
void writeJSON(Response& res, const Json& value, int status = 200);
// 404 "404 page not found\n" as text/plain with nosniff.
void writeNotFound(Response& res);
// An empty-bodied status answer (405 of the window-control routes).
void writeEmpty(Response& res, int status);

// The health answer of the given role: the JSON answer conventions, status 200.
void writeHealth(Response& res, std::string_view role);

// Registers "/health", "/icon.png", "/shared.css" and the file server over the page folder.
// Returns false with the error's text when the page folder cannot be taken from the tree.
bool registerShared(Router& router, std::string role, const AssetTree& tree,
                    std::string_view pageFolder, std::string* error);

// The file server over an asset folder ("/" serves index.html, "/index.html" → "./").
Handler fileServer(AssetTree folder);

// The local-request guard: true when Host names a loopback-style host (or one of `allowed`), any
// Origin is the one Host names (or is served under one of `allowed`), and no other site's page
// sent it (Sec-Fetch-Site), navigations to the pages aside.
bool localRequestAllowed(const Request& req, const std::vector<std::string>& allowed);
// The same with the names of VESK_ALLOWED_HOSTS.
bool localRequestAllowed(const Request& req);
// A comma-separated list of host names (a reverse proxy's public names), lower case.
std::vector<std::string> parseAllowedHosts(std::string_view list);
// VESK_ALLOWED_HOSTS as read once at first use.
const std::vector<std::string>& allowedHostNames();

// An open TCP listener on 127.0.0.1.
struct Listener {
  std::intptr_t fd = -1;  // native socket handle
  int port = 0;
};
// Tries base .. base+19; a failure of any kind (in use, denied, not a valid port) counts as taken.
std::optional<Listener> portSearch(std::int64_t basePort);
// The UI address "http://127.0.0.1:%d/".
std::string uiAddress(int port);

// Answers serve() has written, by status code (100-599; others are not counted): one relaxed add
// per answer. Constant-initialised (defined in metrics.cpp), so it counts from the first answer.
struct AnswerCounts {
  static constexpr int kLowest = 100, kHighest = 599;
  std::array<std::atomic<std::uint64_t>, kHighest - kLowest + 1> byStatus{};
  void count(int status) noexcept {
    if (status >= kLowest && status <= kHighest)
      byStatus[static_cast<std::size_t>(status - kLowest)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t of(int status) const noexcept {
    if (status < kLowest || status > kHighest) return 0;
    return byStatus[static_cast<std::size_t>(status - kLowest)].load(std::memory_order_relaxed);
  }
};
extern AnswerCounts answerCounts;

struct ServeOptions {
  int ioThreads = 1;
  // Threads for blocking handlers, started as work comes and ended when idle, and how many
  // requests may wait for one; past that a blocking route answers 503 at once.
  int blockingThreads = 512;
  std::size_t blockingQueue = 256;
  // Bytes of request bodies being read at once, over all connections; past it 503.
  std::size_t bodyBudget = 32u << 20;
};
// Serves until accepting fails; returns that error's text.
std::string serve(Listener listener, const Router& router, ServeOptions options = {});

}  // namespace vesk
