#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "shell/http.h"
#include "shell/timefmt.h"

namespace vesk {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lexical clean of a slash path, as Go's path.Clean.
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

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view p) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void redirect(const Request& req, Response& res, const std::string& location, int status) {
  res.status = status;
  res.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string href;
    for (char c : location) {
      if (c == '&') href += "&amp;";
      else if (c == '<') href += "&lt;";
      else if (c == '>') href += "&gt;";
      else if (c == '"') href += "&#34;";
      else if (c == '\'') href += "&#39;";
      else href.push_back(c);
    }
    res.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  }
}

void writePlainError(Response& res, int status, std::string text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(text) + "\n";
}

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

struct ByteRange {
  size_t start, length;
};

// Parses a Range header against a size. Returns false for a malformed header; an empty
// result with noOverlap set when no range falls inside the content.
bool parseRanges(std::string_view h, size_t size, std::vector<ByteRange>& out, bool& noOverlap) {
  noOverlap = false;
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  bool any = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s, unsigned long long& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view spec = trim(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    unsigned long long s = 0, e = 0;
    if (a.empty()) {
      if (!number(b, e)) return false;
      if (e > size) e = size;
      out.push_back({size - static_cast<size_t>(e), static_cast<size_t>(e)});
      any = true;
      continue;
    }
    if (!number(a, s)) return false;
    if (s >= size) {
      noOverlap = true;
      continue;
    }
    size_t end = size - 1;
    if (!b.empty()) {
      if (!number(b, e) || s > e) return false;
      if (e < end) end = static_cast<size_t>(e);
    }
    out.push_back({static_cast<size_t>(s), end - static_cast<size_t>(s) + 1});
    any = true;
  }
  if (!any) noOverlap = true;
  return true;
}

void serveContent(const Request& req, Response& res, std::string_view name, std::string_view data) {
  res.setHeader("Content-Type", contentTypeFor(name));
  res.setHeader("Accept-Ranges", "bytes");
  res.status = 200;
  res.staticBody = data;
  std::string_view range = req.header("Range");
  // No validators exist for embedded files, so an If-Range never matches.
  if (range.empty() || !req.header("If-Range").empty() || (req.method != "GET" && req.method != "HEAD")) return;
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  if (!parseRanges(range, data.size(), ranges, noOverlap)) {
    res.staticBody = {};
    writePlainError(res, 416, "invalid range");
    return;
  }
  if (ranges.empty()) {
    res.staticBody = {};
    res.setHeader("Content-Range", "bytes */" + std::to_string(data.size()));
    writePlainError(res, 416, noOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  size_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // Several ranges, or ranges adding up past the content, are answered with the whole file.
  if (ranges.size() != 1 || total > data.size()) return;
  const ByteRange& r = ranges[0];
  res.status = 206;
  res.setHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                     "/" + std::to_string(data.size()));
  res.staticBody = data.substr(r.start, r.length);
}

bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 4) v = v * 10 + (s[j++] - '0');
    if (j == i || j - i > 3 || v > 255) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

bool isIPv6(std::string_view s) {
  if (s.empty()) return false;
  size_t colons = 0;
  for (char c : s) {
    if (c == ':') ++colons;
    else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return colons >= 2;
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return {};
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
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanSlashPath(withRoot);
  if (withRoot.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void Router::handle(std::string pattern, Handler handler, Blocking blocking, std::uint64_t maxBody) {
  routes_.push_back({std::move(pattern), std::move(handler), blocking, maxBody});
}

std::uint64_t Router::maxBody(std::string_view path) const {
  const Route* r = match(path);
  return r ? r->maxBody : kMaxRequestBody;
}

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
  return r && r->blocking == Blocking::Yes && isCleanPath(req.path);
}

void Router::serve(const Request& req, Response& res) const {
  if (req.method != "CONNECT" && !isCleanPath(req.path)) {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      std::string loc = escapePath(clean);
      if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
      redirect(req, res, loc, 301);
      return;
    }
  }
  const Route* r = match(req.path);
  if (!r) {
    writeNotFound(res);
    return;
  }
  r->handler(req, res);
}

void writeJSON(Response& res, const Json& value, int status) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body.clear();
  appendJSON(res.body, value);
  res.body.push_back('\n');
}

void writeNotFound(Response& res) { writePlainError(res, 404, "404 page not found"); }

void writeEmpty(Response& res, int status) {
  res.status = status;
  res.body.clear();
  res.staticBody = {};
  res.bodyOwner.reset();
}

void writeHealth(Response& res, std::string_view role) {
  // The health object ("mode", "ok", "real", "shell", "time": already in key order), written
  // straight into the body without building a tree.
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.status = 200;
  res.body.clear();
  res.body += "{\"mode\":";
  appendJSONString(res.body, role);
  res.body += ",\"ok\":true,\"real\":false,\"shell\":true,\"time\":";
  appendJSONString(res.body, rfc3339Now());
  res.body += "}\n";
}

Handler fileServer(AssetTree folder) {
  return [folder = std::move(folder)](const Request& req, Response& res) {
    std::string upath = req.path;
    if (upath.empty() || upath[0] != '/') upath.insert(0, "/");
    static const std::string_view kIndex = "/index.html";
    if (upath.size() >= kIndex.size() && upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      redirect(req, res, "./", 301);
      return;
    }
    std::string name = cleanSlashPath(upath);  // rooted, so never climbs out
    std::string rel = name == "/" ? "" : name.substr(1);
    if (folder.isDir(rel)) {
      if (upath.back() != '/') {
        auto slash = upath.rfind('/');
        redirect(req, res, escapePath(upath.substr(slash + 1)) + "/", 301);
        return;
      }
      std::string index = rel.empty() ? "index.html" : rel + "/index.html";
      if (auto data = folder.read(index)) {
        serveContent(req, res, index, *data);
        return;
      }
      writeNotFound(res);
      return;
    }
    auto data = folder.read(rel);
    if (!data) {
      writeNotFound(res);
      return;
    }
    if (upath.back() == '/') {
      auto slash = rel.rfind('/');
      redirect(req, res, "../" + escapePath(slash == std::string::npos ? rel : rel.substr(slash + 1)), 301);
      return;
    }
    serveContent(req, res, rel, *data);
  };
}

bool registerShared(Router& router, std::string role, const AssetTree& tree, std::string_view pageFolder,
                    std::string* error) {
  auto page = tree.sub(pageFolder, error);
  if (!page) return false;
  router.handle("/health", [role](const Request&, Response& res) { writeHealth(res, role); });
  auto asset = [&tree](std::string path, std::string type) {
    auto data = tree.read(path);
    return [data, type](const Request&, Response& res) {
      if (!data) {
        writeNotFound(res);
        return;
      }
      res.status = 200;
      res.setHeader("Content-Type", type);
      res.setHeader("Cache-Control", "no-store");
      res.staticBody = *data;
    };
  };
  router.handle("/icon.png", asset("web/icon.png", "image/png"));
  router.handle("/shared.css", asset("web/shared.css", "text/css; charset=utf-8"));
  router.handle("/", fileServer(std::move(*page)));
  return true;
}

std::vector<std::string> parseAllowedHosts(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '.')) item.remove_suffix(1);
    if (item.size() > 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
    if (!item.empty()) names.push_back(lower(item));
  }
  return names;
}

const std::vector<std::string>& allowedHostNames() {
  static const std::vector<std::string> names = [] {
    const char* v = std::getenv("VESK_ALLOWED_HOSTS");
    return parseAllowedHosts(v ? v : "");
  }();
  return names;
}

namespace {

// The host name of a Host value or an origin's authority, without port or brackets, lower case,
// a final dot dropped; "" when it is not of that form.
std::string hostNameOf(std::string_view authority) {
  if (authority.empty()) return {};
  std::string_view name = authority;
  if (name[0] == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return {};
    name = name.substr(1, close - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  std::string n = lower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

bool isAllowedName(std::string_view authority, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return false;
  std::string n = hostNameOf(authority);
  return !n.empty() && std::find(allowed.begin(), allowed.end(), n) != allowed.end();
}

// An Origin of a page served under one of the allowed names, over http or https (the proxy's).
bool isAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  std::string o = lower(origin);
  std::string_view rest = o;
  if (rest.substr(0, 7) == "http://") rest.remove_prefix(7);
  else if (rest.substr(0, 8) == "https://") rest.remove_prefix(8);
  else return false;
  if (rest.find('/') != std::string_view::npos) return false;
  return isAllowedName(rest, allowed);
}

// A Host value naming an IP literal or a localhost name, with an optional numeric port.
bool loopbackHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name, port;
  if (host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    if (!isIPv6(name)) return false;
  } else {
    auto colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (name.find(':') != std::string_view::npos) return false;
    std::string n = lower(name);
    bool ok = isIPv4(n) || n == "localhost" || n == "localhost." ||
              (n.size() > 10 && n.compare(n.size() - 10, 10, ".localhost") == 0) ||
              (n.size() > 11 && n.compare(n.size() - 11, 11, ".localhost.") == 0);
    if (!ok) return false;
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool localRequestAllowed(const Request& req, const std::vector<std::string>& allowed) {
  const std::string* host = nullptr;
  for (const auto& h : req.headers)
    if (iequals(h.first, "Host")) {
      host = &h.second;
      break;
    }
  if (!host || host->empty()) return false;
  if (!loopbackHost(*host) && !isAllowedName(*host, allowed)) return false;
  for (const auto& h : req.headers) {
    if (!iequals(h.first, "Origin")) continue;
    if (lower(h.second) != "http://" + lower(*host) && !isAllowedOrigin(h.second, allowed)) return false;
  }
  // Browsers mark what another site asks for. Such a site may navigate to a page (it only shows
  // it, and cannot read it), but never reach the API, whose GETs have effects too.
  std::string_view site = req.header("Sec-Fetch-Site");
  if (iequals(site, "cross-site") || iequals(site, "same-site")) {
    bool navigation = iequals(req.header("Sec-Fetch-Mode"), "navigate");
    if (!navigation || req.path.rfind("/api/", 0) == 0) return false;
  }
  return true;
}

bool localRequestAllowed(const Request& req) { return localRequestAllowed(req, allowedHostNames()); }

std::string uiAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace vesk
