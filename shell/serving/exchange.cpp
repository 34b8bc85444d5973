#include "shell/serving/exchange.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <optional>

#include "shell/answers.h"
#include "shell/os/net.h"
#include "shell/text.h"
#include "shell/timefmt.h"

namespace vesk::serving {

namespace {

// Without a cap of its own a server keeps a reserve of descriptors beside its connections.
std::size_t connectionCap(std::size_t asked) {
  if (asked > 0) return asked;
  std::optional<std::size_t> limit = os::descriptorLimit();
  if (!limit) return 16384;  // sockets are not counted against a limit here: a cap of our own
  std::size_t reserve = std::clamp<std::size_t>(*limit / 8, 16, 512);
  return *limit > 2 * reserve ? *limit - reserve : std::max<std::size_t>(*limit / 2, 1);
}

}  // namespace

ServingContext::ServingContext(const Router& r, const ServeOptions& options)
    : router(r),
      pool(std::max(1, options.blockingThreads), options.blockingQueue),
      bodies(options.bodyBudget),
      answers(options.answerBudget),
      connections(connectionCap(options.maxConnections)),
      idleTimeout(options.idleTimeout),
      allowedHosts(options.allowedHosts),
      admitPeer(options.admitPeer),
      onAnswer(options.onAnswer) {}

HandlerAnswer callHandler(const Router::Plan& plan, const Request& req) {
  HandlerAnswer out;
  try {
    plan.run(req, out.res);
  } catch (const std::exception&) {
    out.res = Response{};
    out.res.status = 500;
    out.res.setHeader("Content-Type", "text/plain; charset=utf-8");
    out.res.body = "500 Internal Server Error\n";
    out.closeAfter = true;
  }
  return out;
}

Response busyAnswer(const char* why) {
  Response res;
  writeJson(res, Json::map({{"ok", false}, {"error", why}}), 503);
  res.setHeader("Retry-After", "1");
  return res;
}

Response refusal(int status, std::string text) {
  Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("Connection", "close");
  res.body = std::move(text);
  if (status == 403 || status == 413) res.body += "\n";
  return res;
}

void writeHead(std::string& out, const Response& res, unsigned version, bool keep, bool noBody,
               std::size_t bodySize) {
  namespace http = boost::beast::http;
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool hasConnection = false;
  for (const auto& h : res.headers) {
    if (equalsIgnoreCase(h.first, "Connection")) hasConnection = true;
    out += h.first;
    out += ": ";
    out += h.second;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDateNow();
  out += "\r\n";
  if (!noBody) {
    out += "Content-Length: ";
    out += std::to_string(bodySize);
    out += "\r\n";
  }
  if (!hasConnection) {
    if (!keep && version != 10) out += "Connection: close\r\n";
    if (keep && version == 10) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace vesk::serving
