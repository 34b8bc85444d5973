// Path cleaning, the router's match and the session path split over any path.
#include <string>
#include <string_view>

#include "cmd/server/log_ring.h"
#include "cmd/server/presence.h"
#include "cmd/server/presence_routes.h"
#include "fuzz/check.h"
#include "shell/request.h"
#include "shell/router.h"

namespace {

// Built on the first call and kept for the whole process, so later inputs reuse one table; the
// handlers do nothing because only match() is exercised.
vesk::Router& router() {
  static vesk::Router* r = [] {
    auto* r = new vesk::Router;
    auto noop = [](const vesk::Request&, vesk::Response&) {};
    for (const char* p : {"/api/server/summary", "/api/server/gpus", "/api/server/logs", "/api/server/action",
                          "/api/presence/sessions", "/api/presence/sessions/", "/api/server/report", "/health",
                          "/icon.png", "/shared.css", "/"})
      r->handle(p, noop);
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = vesk::cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  FUZZ_CHECK(vesk::cleanPath(clean) == clean);
  FUZZ_CHECK(vesk::isCleanPath(clean));
  FUZZ_CHECK(vesk::isCleanPath(path) == (clean == path));

  const vesk::Router::Route* r = router().match(clean);
  FUZZ_CHECK(r != nullptr);  // "/" takes whatever nothing else does
  if (r->pattern.back() != '/') FUZZ_CHECK(r->pattern == clean);
  else FUZZ_CHECK(clean.compare(0, r->pattern.size(), r->pattern) == 0);

  vesk::server::SessionPath sp = vesk::server::splitSessionPath(path);
  FUZZ_CHECK(sp.id.size() <= path.size());
  if (!sp.id.empty()) FUZZ_CHECK(sp.id.back() != '/' || sp.heartbeat);

  vesk::Request req;
  req.method = size % 2 ? "DELETE" : "POST";
  req.path = std::string(path);
  req.target = req.path;
  vesk::Response res;
  vesk::server::LogRing log;
  vesk::server::Presence presence(log);
  vesk::server::handleSessionPath(presence, req, res);
  FUZZ_CHECK(res.status == 200 || res.status == 405);
  FUZZ_CHECK(presence.count() == 0);
  return 0;
}
