// The entry of the HTTP client: a login kept off plain http to other machines, each scheme sent
// by its leg, and every failure (an exception included) given back as the call's text. httpCall
// is an agent of one call that keeps nothing.
#include <cctype>
#include <exception>
#include <mutex>

#include "shell/httpclient.h"
#include "shell/httpclient_https.h"

namespace vesk {

struct HttpAgent::State {
  State(detail::Keeping keeping, std::chrono::milliseconds keepIdleFor)
      : keeping(keeping), keepIdleFor(keepIdleFor), plain(detail::makePlainLeg(keeping, keepIdleFor)) {}

  // Made at the first https call: a plain-http caller never sets up TLS.
  std::shared_ptr<detail::Leg> httpsLeg() {
    std::lock_guard<std::mutex> lock(mu);
    if (!https) https = detail::makeHttpsLeg(keeping, keepIdleFor);
    return https;
  }
  std::shared_ptr<detail::Leg> httpsIfMade() const {
    std::lock_guard<std::mutex> lock(mu);
    return https;
  }

  const detail::Keeping keeping;
  const std::chrono::milliseconds keepIdleFor;
  const std::unique_ptr<detail::Leg> plain;
  mutable std::mutex mu;
  std::shared_ptr<detail::Leg> https;
};

namespace {

std::string methodTitle(const std::string& m) {
  if (m.empty()) return m;
  std::string t = m;
  for (size_t i = 1; i < t.size(); ++i) t[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  return t;
}

Result<HttpReply> send(HttpAgent::State& state, const HttpCall& call, const ParsedURL& url,
                       detail::Deadline deadline) {
  if (call.login && sendsLoginInClear(url)) return failure("a password is sent over plain http only to this machine");
  if (url.scheme == "https") return state.httpsLeg()->call(call, url, deadline);
  return state.plain->call(call, url, deadline);
}

Result<HttpReply> callThrough(HttpAgent::State& state, const HttpCall& call) {
  const auto deadline = std::chrono::steady_clock::now() + call.timeout;
  // Out of descriptors, threads or memory, Asio throws (an I/O context needs an eventfd, a lookup
  // a thread), and so may the WinHTTP leg: a request that cannot be made is a failed request,
  // never the end of its caller.
  std::string prefix;
  try {
    prefix = methodTitle(call.method) + " \"" + call.url + "\": ";
    auto url = parseURL(call.url);
    if (!url) return failure(url.error());
    auto reply = send(state, call, *url, deadline);
    if (!reply) return failure(prefix + reply.error());
    return reply;
  } catch (const std::exception& e) {
    return failure(prefix + e.what());
  } catch (...) {
    return failure(prefix + "request failed");
  }
}

}  // namespace

Result<HttpReply> httpCall(const HttpCall& call) {
  try {
    HttpAgent::State once(detail::Keeping::kOneOff, std::chrono::milliseconds(0));
    return callThrough(once, call);
  } catch (const std::exception& e) {
    return failure(methodTitle(call.method) + " \"" + call.url + "\": " + e.what());
  } catch (...) {
    return failure(methodTitle(call.method) + " \"" + call.url + "\": request failed");
  }
}

HttpAgent::HttpAgent(std::chrono::milliseconds keepIdleFor)
    : state_(std::make_unique<State>(detail::Keeping::kKeepAlive, keepIdleFor)) {}

HttpAgent::~HttpAgent() = default;

Result<HttpReply> HttpAgent::call(const HttpCall& call) { return callThrough(*state_, call); }

void HttpAgent::forget() {
  state_->plain->forget();
  if (auto https = state_->httpsIfMade()) https->forget();
}

std::uint64_t HttpAgent::connectionsOpened() const {
  auto https = state_->httpsIfMade();
  return state_->plain->connectionsOpened() + (https ? https->connectionsOpened() : 0);
}

}  // namespace vesk
