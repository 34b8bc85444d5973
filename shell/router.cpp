/*
 * Picks the handler for a request by its path and answers directly when none should run. serve
 * goes in a fixed order: an unclean path is redirected, an unknown one gets not found, a refused
 * method gets 405, and only then does the handler run. blocks repeats those checks without
 * answering, so the two must be changed together. Both rely on match for the route and on the path
 * functions for what counts as clean.
 */
#include "shell/router.h"

#include <algorithm>

#include "shell/answers.h"

namespace vesk {

// Resolves the path purely as text: "/a/./b//../c" becomes "/a/c". A rooted path cannot climb
// above its root, so "/.." gives "/", while a relative "../x" keeps its leading "..". The trailing
// slash is lost here.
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

// "/" and "/a/" pass; "/a//b", "/a/../b" and a path without a leading slash do not.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Every segment but a final empty one (the trailing slash) must be a plain name.
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanSlashPath(withRoot);
  // Put back because match treats "/a" and "/a/" as different paths.
  if (withRoot.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// An empty list restricts nothing, since serves reads no methods as all methods.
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

Router::Route& Router::handle(std::string pattern, Handler handler, std::function<bool(const Request&)> blocksWhen,
                              std::uint64_t maxBody) {
  routes_.push_back(
      {std::move(pattern), std::move(handler), Blocking::No, maxBody, std::move(blocksWhen), {}, Refusal::OkFalse});
  return routes_.back();
}

// Judged by path alone, so the limit is the route's even for a method it refuses.
std::uint64_t Router::maxBody(std::string_view path) const {
  const Route* r = match(path);
  return r ? r->maxBody : kMaxRequestBody;
}

// A pattern ending in '/' matches as a prefix, any other only exactly, and an exact match wins at
// once. Among prefixes the longest wins: "/api/presence/sessions" goes to "/api/presence/" (14
// characters) over "/api/" (5). Patterns must not be empty, as back() is read.
const Router::Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.pattern.back() != '/') {
      if (r.pattern == path) return &r;
      continue;
    }
    if (path.substr(0, r.pattern.size()) == r.pattern && (!best || r.pattern.size() > best->pattern.size()))
      best = &r;
  }
  return best;
}

bool Router::blocks(const Request& req) const {
  const Route* r = match(req.path);
  // These requests get a redirect, a not found or a 405 from serve, so no handler runs that could
  // block.
  if (!r || !isCleanPath(req.path) || !r->serves(req.method)) return false;
  if (!r->blocksWhen) return r->blocking == Blocking::Yes;
  try {
    return r->blocksWhen(req);
  } catch (const std::exception&) {
    return true;  // the handler, off the I/O thread, will answer or fail on its own
  }
}

void Router::serve(const Request& req, Response& res) const {
  if (req.method != "CONNECT" && !isCleanPath(req.path)) {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      std::string loc = escapeLocationPath(clean);
      // The query is carried over as sent, so the redirected request keeps its parameters.
      if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
      writeRedirect(req, res, loc, 301);
      return;
    }
  }
  const Route* r = match(req.path);
  if (!r) {
    writeNotFound(res);
    return;
  }
  if (!r->serves(req.method)) {
    if (r->refusal == Refusal::Empty) return writeEmpty(res, 405);
    return writeJson(res, Json::map({{"ok", false}}), 405);
  }
  r->handler(req, res);
}

}  // namespace vesk
