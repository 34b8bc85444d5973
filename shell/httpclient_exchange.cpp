// The parts of a Beast exchange that do not depend on the stream (the name lookup, the request,
// the answer, the idle check) and the plain-http leg.
#include "shell/httpclient_exchange.h"

#include "shell/deadline.h"

namespace vesk::detail {

// Name lookup with a deadline: getaddrinfo cannot be cancelled, so the caller stops waiting at
// the deadline and the lookup finishes (and is dropped) in the background.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline) {
  beast::error_code ec;
  auto literal = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, static_cast<unsigned short>(std::stoi(port)))};
  using Endpoints = Result<std::vector<tcp::endpoint>>;
  auto looked = runWithDeadline<Endpoints>(deadline, [host, port]() -> Endpoints {
    net::io_context ctx;
    tcp::resolver r(ctx);
    beast::error_code rec;
    auto results = r.resolve(host, port, rec);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& e : results) endpoints.push_back(e.endpoint());
    if (rec || endpoints.empty()) return failure(rec ? rec.message() : "no such host");
    return endpoints;
  });
  if (!looked && !looked.error().noThread)
    return failure("dial tcp: lookup " + host + ": timeout awaiting response (Client.Timeout exceeded)");
  if (!looked) return failure("dial tcp: lookup " + host + ": no thread for the lookup: " + looked.error().why);
  if (!*looked) return failure("dial tcp: lookup " + host + ": " + looked->error());
  return std::move(*looked).value();
}

http::request<http::string_body> makeRequest(const HttpCall& call, const ParsedURL& url, Keeping keeping) {
  http::request<http::string_body> req{http::string_to_verb(call.method), url.target, 11};
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!((url.scheme == "http" && url.port == "80") || (url.scheme == "https" && url.port == "443")))
    hostHeader += ":" + url.port;
  req.set(http::field::host, hostHeader);
  req.set(http::field::user_agent, kClientUserAgent);
  req.set(http::field::accept_encoding, "identity");
  if (call.login) req.set(http::field::authorization, basicAuthorization(*call.login));
  if (call.body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.body;
  }
  req.prepare_payload();
  // HTTP/1.1 keeps the connection unless told otherwise.
  if (keeping == Keeping::kOneOff) req.keep_alive(false);
  return req;
}

HttpReply replyOf(http::response_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  std::string reason(head.reason());
  // A code Beast does not know, such as 299, keeps its empty reason instead of getting Beast's
  // placeholder text.
  if (reason.empty() && http::int_to_status(head.result_int()) != http::status::unknown)
    reason = std::string(http::obsolete_reason(head.result()));
  // Moves the body out of the parser, so a second call would not find it again.
  return HttpReply{static_cast<int>(head.result_int()), std::move(reason), std::move(parser.get().body())};
}

bool idleAndOpen(tcp::socket& socket) {
  if (!socket.is_open()) return false;
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
  const bool open = ec == net::error::would_block;
  socket.non_blocking(false, ec);
  return open;
}

std::string keepingKey(const HttpCall& call, const ParsedURL& url) {
  // Each part with its length first, so that no two different sets of parts read alike.
  std::string key;
  auto add = [&](const std::string& part) { key += std::to_string(part.size()) + ':' + part; };
  add(url.scheme);
  add(url.host);
  add(url.port);
  if (call.login) {
    add(call.login->user);
    add(call.login->password);
  }
  return key;
}

std::unique_ptr<Leg> makePlainLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor) {
  return std::make_unique<BeastLeg<PlainSession>>(keeping, keepIdleFor);
}

}  // namespace vesk::detail
