// One exchange of the HTTP client over Beast, as named steps on a per-call object: resolve,
// connect, handshake (TLS only), write, read the header, read the body. A single deadline covers
// them all. The session type brings the stream and its handshake: PlainSession here for http,
// the TLS one in httpclient_https_linux.cpp.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/httpclient.h"

namespace vesk::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The endpoints of host:port, given up at the deadline. An address literal needs no lookup.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline);
// The request line and headers of a call; `url` is the parsed form of call.url.
http::request<http::string_body> makeRequest(const HttpCall& call, const ParsedURL& url);
// The answer a parser holds: status, reason (the standard one when the server sent none), body.
HttpReply replyOf(http::response_parser<http::string_body>& parser);

// The unparsed input held at once.
inline constexpr std::size_t kReplyBuffer = 32768;

// http: the TCP stream as it is, nothing to agree on before the request.
struct PlainSession {
  beast::tcp_stream stream;
  explicit PlainSession(net::io_context& ioc) : stream(ioc) {}
  beast::tcp_stream& tcp() { return stream; }
  template <class Done>
  void handshake(const std::string&, Done&& done) {
    done(beast::error_code{});
  }
};

template <class Session>
class Exchange {
 public:
  Exchange(const HttpCall& call, const ParsedURL& url)
      : call_(call), url_(url), deadline_(ioc_), session_(ioc_), buffer_(kReplyBuffer) {
    // Replies the client reads are small JSON objects; anything larger, or framed at length
    // (chunk extensions, trailers), fails the call instead of growing a buffer.
    parser_.body_limit(kReplyBodyLimit);
    parser_.header_limit(static_cast<std::uint32_t>(kReplyFramingLimit));
  }

  // The answer, or the text of what went wrong (without the "<Method> \"<url>\": " prefix).
  Result<HttpReply> run() {
    const auto until = startedAt_ + call_.timeout;
    deadline_.expires_at(until);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) finish("timeout awaiting response (Client.Timeout exceeded)");
    });
    request_ = makeRequest(call_, url_);
    auto endpoints = resolve(url_.host, url_.port, until);
    if (!endpoints) return failure(endpoints.error());
    connect(*endpoints);
    ioc_.run();
    if (!answer_) return failure(error_.empty() ? "request failed" : error_);
    return std::move(*answer_);
  }

 private:
  void connect(const std::vector<tcp::endpoint>& endpoints) {
    session_.tcp().async_connect(endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
      if (finished_) return;
      if (ec) return finish("dial tcp " + url_.host + ":" + url_.port + ": connect: " + ec.message());
      handshake();
    });
  }

  void handshake() {
    session_.handshake(url_.host, [this](beast::error_code ec) {
      if (finished_) return;
      if (ec) return finish("tls: " + ec.message());
      write();
    });
  }

  void write() {
    http::async_write(session_.stream, request_, [this](beast::error_code ec, std::size_t) {
      if (finished_) return;
      if (ec) return finish("write: " + ec.message());
      readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(session_.stream, buffer_, parser_, [this](beast::error_code ec, std::size_t n) {
      if (finished_) return;
      headerBytes_ = n;
      if (ec || !wantsBody()) return settle(ec);
      readBody();
    });
  }

  // A buffer at a time, so that chunk-size lines and trailers count against the framing budget
  // as they come.
  void readBody() {
    http::async_read_some(session_.stream, buffer_, parser_, [this](beast::error_code ec, std::size_t n) {
      if (finished_) return;
      bodyBytes_ += n;
      const std::size_t framing = bodyBytes_ - std::min(bodyBytes_, parser_.get().body().size());
      if (!ec && headerBytes_ + framing > kReplyFramingLimit) ec = http::error::header_limit;
      if (ec || parser_.is_done()) return settle(ec);
      readBody();
    });
  }

  bool wantsBody() {
    if (!call_.readBody || parser_.is_done()) return false;
    return !call_.bodyOnlyOn2xx || parser_.get().result_int() / 100 == 2;
  }

  // The answer as read, or the read's error; a server that closes after a complete header has
  // answered.
  void settle(beast::error_code ec) {
    if (ec && !(ec == http::error::end_of_stream && parser_.is_header_done()))
      return finish("read: " + ec.message());
    answer_ = replyOf(parser_);
    finish("");
  }

  // The first end wins: the answer, an error, or the deadline. Closing the socket ends whatever
  // is still under way.
  void finish(const std::string& error) {
    if (finished_) return;
    finished_ = true;
    error_ = error;
    deadline_.cancel();
    beast::error_code ignored;
    session_.tcp().socket().close(ignored);
  }

  const HttpCall& call_;
  const ParsedURL& url_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  net::io_context ioc_{1};
  net::steady_timer deadline_;
  Session session_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
  beast::flat_buffer buffer_;
  std::size_t headerBytes_ = 0;
  std::size_t bodyBytes_ = 0;  // what the body has taken from the connection so far
  std::optional<HttpReply> answer_;
  std::string error_;
  bool finished_ = false;
};

}  // namespace vesk::detail
