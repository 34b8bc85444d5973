// One request per call on a private I/O context, with a single deadline over the whole
// exchange: resolving, connecting, the TLS handshake, sending and reading the answer.
#include "shell/httpclient.h"

#if defined(VESK_HTTPS_WINHTTP)
#include "shell/httpclient_winhttp.h"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifdef VESK_WITH_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#include <cctype>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

Result<ParsedURL> parseURL(const std::string& url) {
  auto fail = [&](const std::string& why) { return failure("parse \"" + url + "\": " + why); };
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return fail("missing protocol scheme");
  ParsedURL u;
  u.scheme = url.substr(0, sep);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  std::string rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  u.target = end == std::string::npos ? "/" : rest.substr(end);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port \"" + after + "\" after host");
      port = after.substr(1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return fail("invalid port \"" + after + "\" after host");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
      return fail("invalid port \"" + authority.substr(colon) + "\" after host");
  }
  for (char c : host)
    if (c == ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return fail("invalid character \"" + std::string(1, c) + "\" in host name");
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported protocol scheme \"" + u.scheme + "\"");
  if (host.empty()) return fail("no Host in request URL");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned long>(c - '0');  // digits, checked above
    if (port.size() > 5 || value > 65535) return fail("invalid port \"" + port + "\"");
  } else {
    port = u.scheme == "https" ? "443" : "80";
  }
  u.host = host;
  u.port = port;
  return u;
}

bool isLoopbackHost(const std::string& host) {
  std::string lower = host;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  beast::error_code ec;
  auto a = net::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

namespace {

std::string methodTitle(const std::string& m) {
  if (m.empty()) return m;
  std::string t = m;
  for (size_t i = 1; i < t.size(); ++i) t[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  return t;
}

// The unparsed input held at once.
constexpr std::size_t kReplyBuffer = 32768;

// Name lookup on a thread of its own: getaddrinfo cannot be cancelled, so the caller stops
// waiting at the deadline and the lookup finishes (and is dropped) in the background.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  std::vector<tcp::endpoint> endpoints;
};

Result<std::vector<tcp::endpoint>> resolveBefore(const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline) {
  beast::error_code ec;
  auto literal = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, static_cast<unsigned short>(std::stoi(port)))};
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    net::io_context ctx;
    tcp::resolver r(ctx);
    beast::error_code rec;
    auto results = r.resolve(host, port, rec);
    std::lock_guard<std::mutex> lock(lookup->mu);
    if (rec) lookup->error = rec.message();
    for (const auto& e : results) lookup->endpoints.push_back(e.endpoint());
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; }))
    return failure("dial tcp: lookup " + host + ": timeout awaiting response (Client.Timeout exceeded)");
  if (!lookup->error.empty() || lookup->endpoints.empty())
    return failure("dial tcp: lookup " + host + ": " + (lookup->error.empty() ? "no such host" : lookup->error));
  return lookup->endpoints;
}

template <class Stream>
struct Exchange {
  Stream& stream;
  http::request<http::string_body> req;
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buffer;
  bool readBody;
  bool bodyOnlyOn2xx = false;
  beast::error_code result;
  std::string stage;

  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;  // what the body has taken from the connection so far

  // Replies the client reads are small JSON objects; anything larger, or framed at length (chunk
  // extensions, trailers), fails the call instead of growing a buffer.
  explicit Exchange(Stream& s, bool body) : stream(s), buffer(kReplyBuffer), readBody(body) {
    parser.body_limit(kReplyBodyLimit);
    parser.header_limit(static_cast<std::uint32_t>(kReplyFramingLimit));
  }

  void run(std::function<void()> done) {
    stage = "write";
    http::async_write(stream, req, [this, done](beast::error_code ec, std::size_t) {
      if (ec) return result = ec, done();
      stage = "read";
      http::async_read_header(stream, buffer, parser, [this, done](beast::error_code ec, std::size_t n) {
        headerBytes = n;
        if (ec || !readBody || parser.is_done() || (bodyOnlyOn2xx && parser.get().result_int() / 100 != 2))
          return result = ec, done();
        readBodyPart(done);
      });
    });
  }

  // A buffer at a time, so that chunk-size lines and trailers count against the header budget
  // as they come.
  void readBodyPart(std::function<void()> done) {
    http::async_read_some(stream, buffer, parser, [this, done](beast::error_code ec, std::size_t n) {
      bodyBytes += n;
      if (!ec && headerBytes + (bodyBytes - std::min(bodyBytes, parser.get().body().size())) > kReplyFramingLimit)
        ec = http::error::header_limit;
      if (ec || parser.is_done()) return result = ec, done();
      readBodyPart(done);
    });
  }
};

}  // namespace

namespace {

Result<HttpReply> runExchange(const HttpCall& call, const std::string& prefix) {
  auto url = parseURL(call.url);
  if (!url) return failure(url.error());
  if (call.login && url->scheme == "http" && !isLoopbackHost(url->host))
    return failure(prefix + "a password is sent over plain http only to this machine");
#if defined(VESK_HTTPS_WINHTTP)
  if (url->scheme == "https") return detail::winHttpsCall(call, *url, prefix);
#elif !defined(VESK_WITH_TLS)
  if (url->scheme == "https") return failure(prefix + "https is not supported by this build");
#endif

  const auto startedAt = std::chrono::steady_clock::now();
  net::io_context ioc(1);
  net::steady_timer deadline(ioc);
  beast::tcp_stream plain(ioc);
  const bool useTls = url->scheme == "https";
#ifdef VESK_WITH_TLS
  // OpenSSL is touched only for https: setting it up costs megabytes of memory and time that a
  // plain-http heartbeat every 5 s should not pay.
  std::optional<net::ssl::context> tls;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (useTls) {
    tls.emplace(net::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(net::ssl::verify_peer);
    secure.emplace(ioc, *tls);
  }
#endif
  beast::tcp_stream& tcpLayer =
#ifdef VESK_WITH_TLS
      useTls ? beast::get_lowest_layer(*secure) :
#endif
             plain;

  std::optional<HttpReply> answer;
  std::string errorText;
  bool finished = false;
  auto finish = [&](const std::string& err) {
    if (finished) return;
    finished = true;
    errorText = err;
    deadline.cancel();
    beast::error_code ignored;
    tcpLayer.socket().close(ignored);
  };

  deadline.expires_at(startedAt + call.timeout);
  deadline.async_wait([&](beast::error_code ec) {
    if (ec) return;
    finish("timeout awaiting response (Client.Timeout exceeded)");
  });

  http::request<http::string_body> req{http::string_to_verb(call.method), url->target, 11};
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  std::string hostHeader = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (!((url->scheme == "http" && url->port == "80") || (url->scheme == "https" && url->port == "443")))
    hostHeader += ":" + url->port;
  req.set(http::field::host, hostHeader);
  req.set(http::field::user_agent, kClientUserAgent);
  req.set(http::field::accept_encoding, "identity");
  if (call.login) req.set(http::field::authorization, basicAuthorization(*call.login));
  if (call.body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.body;
  }
  req.prepare_payload();
  req.keep_alive(false);

  std::unique_ptr<Exchange<beast::tcp_stream>> plainEx;
#ifdef VESK_WITH_TLS
  std::unique_ptr<Exchange<beast::ssl_stream<beast::tcp_stream>>> tlsEx;
#endif
  auto afterExchange = [&](beast::error_code ec, http::response_parser<http::string_body>& parser,
                           const std::string& stage) {
    if (finished) return;
    if (ec && !(ec == http::error::end_of_stream && parser.is_header_done())) {
      finish((stage == "write" ? "write: " : "read: ") + ec.message());
      return;
    }
    const auto& head = parser.get();
    std::string reason(head.reason());
    if (reason.empty() && http::int_to_status(head.result_int()) != http::status::unknown)
      reason = std::string(http::obsolete_reason(head.result()));
    answer = HttpReply{static_cast<int>(head.result_int()), std::move(reason), std::move(parser.get().body())};
    finish("");
  };

  auto endpoints = resolveBefore(url->host, url->port, startedAt + call.timeout);
  if (!endpoints) return failure(prefix + endpoints.error());
  {
    tcpLayer.async_connect(*endpoints, [&](beast::error_code ec, const tcp::endpoint& ep) {
      if (finished) return;
      if (ec) return finish("dial tcp " + url->host + ":" + url->port + ": connect: " + ec.message());
      (void)ep;
      if (!useTls) {
        plainEx = std::make_unique<Exchange<beast::tcp_stream>>(plain, call.readBody);
        plainEx->req = req;
        plainEx->bodyOnlyOn2xx = call.bodyOnlyOn2xx;
        plainEx->run([&] { afterExchange(plainEx->result, plainEx->parser, plainEx->stage); });
        return;
      }
#ifdef VESK_WITH_TLS
      SSL_set_tlsext_host_name(secure->native_handle(), url->host.c_str());
      secure->set_verify_callback(net::ssl::host_name_verification(url->host));
      secure->async_handshake(net::ssl::stream_base::client, [&](beast::error_code ec) {
        if (finished) return;
        if (ec) return finish("tls: " + ec.message());
        tlsEx = std::make_unique<Exchange<beast::ssl_stream<beast::tcp_stream>>>(*secure, call.readBody);
        tlsEx->req = req;
        tlsEx->bodyOnlyOn2xx = call.bodyOnlyOn2xx;
        tlsEx->run([&] { afterExchange(tlsEx->result, tlsEx->parser, tlsEx->stage); });
      });
#endif
    });
  }

  ioc.run();
  if (!answer) return failure(prefix + (errorText.empty() ? "request failed" : errorText));
  return std::move(*answer);
}

}  // namespace

Result<HttpReply> httpCall(const HttpCall& call) {
  // Out of descriptors, threads or memory, Asio throws (an I/O context needs an eventfd, a lookup
  // a thread), and so may the WinHTTP leg: a request that cannot be made is a failed request,
  // never the end of its caller.
  std::string prefix;
  try {
    prefix = methodTitle(call.method) + " \"" + call.url + "\": ";
    return runExchange(call, prefix);
  } catch (const std::exception& e) {
    return failure(prefix + e.what());
  } catch (...) {
    return failure(prefix + "request failed");
  }
}

}  // namespace vesk
