// The router: routes by path pattern, the methods each route serves (405 for the others), cleaning
// of request paths, the redirect of unclean ones.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request.h"

namespace vesk {

// Handlers that may wait (child processes, outbound requests, window operations) are
// registered as blocking and run off the I/O thread, so they never delay other requests.
enum class Blocking { No, Yes };

// The largest request body a route accepts; the routes read at most a few short JSON strings.
// A larger body is refused with 413 before it is read.
inline constexpr std::uint64_t kMaxRequestBody = 64 * 1024;

// How a route answers a method it does not serve: 405 with {"ok":false} (the JSON API), or 405
// with an empty body (the window-control routes). Neither sends an Allow header.
enum class Refusal { OkFalse, Empty };

class Router {
 public:
  struct Route {
    std::string pattern;
    Handler handler;
    Blocking blocking;
    std::uint64_t maxBody;
    std::function<bool(const Request&)> blocksWhen;  // when set, decides instead of blocking
    std::vector<std::string> methods;                // empty: every method reaches the handler
    Refusal refusal = Refusal::OkFalse;

    // Serves only these methods, compared as sent (so "get" is not "GET"); the router answers the
    // others with 405 in the refusal's form, without calling the handler.
    Route& only(std::initializer_list<std::string_view> served, Refusal refused = Refusal::OkFalse);
    bool serves(std::string_view method) const;
  };

  // A pattern not ending in "/" matches the path exactly; one ending in "/" matches its whole
  // subtree; "/" matches what nothing else does. Every method is served until only() says
  // otherwise (the route is returned for that).
  Route& handle(std::string pattern, Handler handler, Blocking blocking = Blocking::No,
                std::uint64_t maxBody = kMaxRequestBody);
  // A route whose requests block only sometimes (an answer usually kept ready, now and then
  // rebuilt at length): blocksWhen tells, per request of a method served, on the I/O thread, so
  // it must be quick.
  Route& handle(std::string pattern, Handler handler, std::function<bool(const Request&)> blocksWhen,
                std::uint64_t maxBody = kMaxRequestBody);

  // The route for a clean path, or nullptr.
  const Route* match(std::string_view path) const;
  // Full dispatch, including the redirect of unclean paths and the 405 of methods not served.
  void serve(const Request& req, Response& res) const;
  // True when the request goes to a blocking handler (a refused method is answered at once).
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
// Lexical clean of a slash path as Go's path.Clean: no trailing slash kept, "" gives ".".
std::string cleanSlashPath(std::string_view path);

}  // namespace vesk
