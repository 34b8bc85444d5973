// The router: routes by path pattern, the methods each route serves (405 for the others), cleaning
// of request paths, the redirect of unclean ones, and the one decision per request of what answers
// it and on which thread.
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
  // What a route that decides per request makes of one: where it is answered, and (when set) the
  // handler that answers it in place of the route's own. That handler may carry what the decision
  // read (a parsed query), so that the request is read once.
  struct Decision {
    Blocking blocking = Blocking::No;
    Handler handler;
  };
  // Called once per request of a method the route serves, on the I/O thread, before the body is
  // read: it must be quick.
  using Decide = std::function<Decision(const Request&)>;

  struct Route {
    std::string pattern;
    Handler handler;
    Blocking blocking;
    std::uint64_t maxBody;
    Decide decide;                    // when set, decides instead of blocking
    std::vector<std::string> methods;  // empty: every method reaches the handler
    Refusal refusal = Refusal::OkFalse;

    // Serves only these methods, compared as sent (so "get" is not "GET"); the router answers the
    // others with 405 in the refusal's form, without calling the handler.
    Route& only(std::initializer_list<std::string_view> served, Refusal refused = Refusal::OkFalse);
    bool serves(std::string_view method) const;
  };

  // The router's decision for one request, made once when its header is in: the route, the body
  // it accepts, whether it is answered off the I/O thread, and what answers it (a redirect, 404,
  // 405 or a handler). It refers into the router, which must outlive it.
  class Plan {
   public:
    bool blocks() const { return blocking_ == Blocking::Yes; }
    std::uint64_t maxBody() const { return route_ ? route_->maxBody : kMaxRequestBody; }
    // Answers the request the plan was made for.
    void run(const Request& req, Response& res) const;

   private:
    friend class Router;
    enum class Step { Redirect, NotFound, Refuse, Handle };
    Step step_ = Step::NotFound;
    const Route* route_ = nullptr;
    Blocking blocking_ = Blocking::No;
    Handler prepared_;  // a decision's handler, else the route's own answers
  };

  // A pattern not ending in "/" matches the path exactly; one ending in "/" matches its whole
  // subtree; "/" matches what nothing else does. Every method is served until only() says
  // otherwise (the route is returned for that).
  Route& handle(std::string pattern, Handler handler, Blocking blocking = Blocking::No,
                std::uint64_t maxBody = kMaxRequestBody);
  // A route that decides per request where (and with what) it is answered.
  Route& handle(std::string pattern, Handler handler, Decide decide, std::uint64_t maxBody = kMaxRequestBody);
  // A route whose requests block only sometimes (an answer usually kept ready, now and then
  // rebuilt at length): blocksWhen tells, as a Decide would, with the route's own handler.
  Route& handle(std::string pattern, Handler handler, std::function<bool(const Request&)> blocksWhen,
                std::uint64_t maxBody = kMaxRequestBody);

  // The decision for a request whose method, path and query are read (its body need not be). A
  // Decide that throws leaves the request to the route's own handler, off the I/O thread, which
  // then answers or fails on its own.
  Plan plan(const Request& req) const;
  // The route for a path, or nullptr.
  const Route* match(std::string_view path) const;
  // Plans and answers at once (in-process callers: the tests, the bench).
  void serve(const Request& req, Response& res) const { plan(req).run(req, res); }
  // True when the request goes to a blocking handler (a refused method is answered at once).
  bool blocks(const Request& req) const { return plan(req).blocks(); }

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
