/*
 * Decides what answers a request, then carries that out. plan() finds the route, turns unclean
 * paths into redirects, checks the method and last asks the route's own decision; run() writes the
 * redirect, 404 or 405, or calls the handler. Plans and the references handle() returns point into
 * the route vector, so adding a route can invalidate them.
 */
#include "shell/router.h"

#include <algorithm>

#include "shell/answers.h"

namespace vesk {

// Keeps a stack of names as views into p and joins them at the end: "/a/./b//../c" stacks a and b,
// drops b, and gives "/a/c".
std::string cleanSlashPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // With no name left to drop, a rooted path ignores the step up ("/../a" gives "/a"), while a
      // relative one keeps it ("../a").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Every segment but a final empty one (the trailing slash) must be a plain name.
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    // In "/a//b" the empty segment ends at 3, short of the size 5, and fails; in "/a/" it ends at
    // the size and passes.
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanSlashPath(withRoot);
  // The lexical clean dropped the trailing slash, which tells a subtree from an exact path:
  // "/a/b/../" becomes "/a", then "/a/".
  if (withRoot.back() == '/' && np != "/") np.push_back('/');
  return np;
}

Router::Route& Router::Route::only(std::initializer_list<std::string_view> served, Refusal refused) {
  methods.assign(served.begin(), served.end());
  refusal = refused;
  return *this;
}

bool Router::Route::serves(std::string_view method) const {
  return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

Router::Route& Router::handle(std::string pattern, Handler handler, Blocking blocking, std::uint64_t maxBody) {
  routes_.push_back({std::move(pattern), std::move(handler), blocking, maxBody, nullptr, {}, Refusal::OkFalse});
  return routes_.back();
}

Router::Route& Router::handle(std::string pattern, Handler handler, Decide decide, std::uint64_t maxBody) {
  routes_.push_back({std::move(pattern), std::move(handler), Blocking::No, maxBody, std::move(decide), {}, Refusal::OkFalse});
  return routes_.back();
}

Router::Route& Router::handle(std::string pattern, Handler handler, std::function<bool(const Request&)> blocksWhen,
                              std::uint64_t maxBody) {
  Decide decide = [blocksWhen = std::move(blocksWhen)](const Request& req) {
    return Decision{blocksWhen(req) ? Blocking::Yes : Blocking::No, nullptr};
  };
  return handle(std::move(pattern), std::move(handler), std::move(decide), maxBody);
}

const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // Reads the last character, so a pattern must not be empty.
    if (r.pattern.back() != '/') {
      // An exact match beats every subtree, whatever the order of registration.
      if (r.pattern == path) return &r;
      continue;
    }
    // The longest prefix wins: for "/api/x", "/api/" (5) beats "/" (1). Of equal patterns the
    // first registered stays.
    if (path.substr(0, r.pattern.size()) == r.pattern && (!best || r.pattern.size() > best->pattern.size()))
      best = &r;
  }
  return best;
}

Router::Plan Router::plan(const Request& req) const {
  Plan p;
  p.route_ = match(req.path);  // an unclean path's too: it bounds the body of the request redirected
  const bool clean = isCleanPath(req.path);
  if (!clean && req.method != "CONNECT" && cleanPath(req.path) != req.path) {
    p.step_ = Plan::Step::Redirect;
    return p;
  }
  // The step is still NotFound here, and the body limit falls back to the default.
  if (!p.route_) return p;
  if (!p.route_->serves(req.method)) {
    p.step_ = Plan::Step::Refuse;
    return p;
  }
  p.step_ = Plan::Step::Handle;
  if (!clean) return p;  // what is not redirected is answered at once, as a redirect is
  if (!p.route_->decide) {
    p.blocking_ = p.route_->blocking;
    return p;
  }
  try {
    Decision d = p.route_->decide(req);
    p.blocking_ = d.blocking;
    p.prepared_ = std::move(d.handler);
  } catch (const std::exception&) {
    p.blocking_ = Blocking::Yes;  // the route's own handler, off the I/O thread, answers or fails on its own
  }
  return p;
}

void Router::Plan::run(const Request& req, Response& res) const {
  switch (step_) {
    case Step::Redirect: {
      // The path was decoded, so it is escaped again; the query was kept as sent and is appended
      // unchanged.
      std::string loc = escapeLocationPath(cleanPath(req.path));
      if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
      return writeRedirect(req, res, loc, 301);
    }
    case Step::NotFound:
      return writeNotFound(res);
    case Step::Refuse:
      // plan() sets Refuse and Handle only after finding a route, so route_ is not null in either
      // case.
      if (route_->refusal == Refusal::Empty) return writeEmpty(res, 405);
      return writeJson(res, Json::map({{"ok", false}}), 405);
    case Step::Handle:
      return prepared_ ? prepared_(req, res) : route_->handler(req, res);
  }
}

}  // namespace vesk
