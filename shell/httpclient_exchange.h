// The Beast side of the HTTP client: one exchange as named steps (resolve, connect, handshake for
// TLS only, write, read the header, read the body) under a single deadline, on a connection that
// may outlive it, and the leg that keeps one idle connection for the next call. The session type
// brings the stream and its handshake: PlainSession here for http, the TLS one in
// httpclient_https_linux.cpp.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/httpclient.h"
#include "shell/httpclient_https.h"

namespace vesk::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The endpoints of host:port, given up at the deadline. An address literal needs no lookup.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline);
// The request line and headers of a call; `url` is the parsed form of call.url.
http::request<http::string_body> makeRequest(const HttpCall& call, const ParsedURL& url, Keeping keeping);
// The answer a parser holds: status, reason (the standard one when the server sent none), body.
HttpReply replyOf(http::response_parser<http::string_body>& parser);
// Whether an idle connection still looks usable: nothing to read, not even its end. A server
// that closed it while it waited has left the end (or a stray byte) there.
bool idleAndOpen(tcp::socket& socket);

// The unparsed input held at once.
inline constexpr std::size_t kReplyBuffer = 32768;

// http: the TCP stream as it is, nothing to agree on before the request.
struct PlainSession {
  struct Shared {};  // what the leg's connections share: nothing for plain http
  beast::tcp_stream stream;
  PlainSession(net::io_context& ioc, Shared&) : stream(ioc) {}
  beast::tcp_stream& tcp() { return stream; }
  template <class Done>
  void handshake(const std::string&, Done&& done) {
    done(beast::error_code{});
  }
};

// A connection with its own I/O context, so that it can wait idle between the calls it carries;
// one thread at a time uses it.
template <class Session>
struct Connection {
  explicit Connection(typename Session::Shared& shared) : session(ioc, shared) {}
  net::io_context ioc{1};
  Session session;
  beast::flat_buffer buffer{kReplyBuffer};
  bool open = false;  // connected, and agreed on for TLS: the next call starts with its request
  std::string key;
  std::chrono::steady_clock::time_point idleSince;
};

// How one exchange ended, for the leg to decide on its connection.
struct Outcome {
  Result<HttpReply> reply = failure("request failed");
  bool opened = false;  // a TCP connection was made for it
  bool reusable = false;  // the answer was read to its end and the server keeps the connection
  bool nothingArrived = false;  // failed before any byte of the answer, and not at the deadline
};

template <class Session>
class Exchange {
 public:
  Exchange(Connection<Session>& connection, const HttpCall& call, const ParsedURL& url,
           std::chrono::steady_clock::time_point deadline, Keeping keeping)
      : conn_(connection), call_(call), url_(url), until_(deadline), keeping_(keeping), deadline_(connection.ioc) {
    // Replies the client reads are small JSON objects; anything larger, or framed at length
    // (chunk extensions, trailers), fails the call instead of growing a buffer.
    parser_.body_limit(kReplyBodyLimit);
    parser_.header_limit(static_cast<std::uint32_t>(kReplyFramingLimit));
    // An answer to HEAD announces a body that never comes.
    if (call.method == "HEAD") parser_.skip(true);
  }

  // The answer, or the text of what went wrong (without the "<Method> \"<url>\": " prefix).
  Outcome run() {
    request_ = makeRequest(call_, url_, keeping_);
    std::vector<tcp::endpoint> endpoints;
    if (!conn_.open) {
      auto found = resolve(url_.host, url_.port, until_);
      if (!found) {
        out_.reply = failure(found.error());
        return std::move(out_);
      }
      endpoints = std::move(*found);
    }
    deadline_.expires_at(until_);
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec || finished_) return;
      timedOut_ = true;
      finish("timeout awaiting response (Client.Timeout exceeded)");
    });
    if (conn_.open) write();
    else connect(endpoints);
    conn_.ioc.run();
    conn_.ioc.restart();
    if (!answer_) {
      out_.reply = failure(error_.empty() ? "request failed" : error_);
      out_.reusable = false;
    } else {
      out_.reply = std::move(*answer_);
    }
    conn_.open = out_.reusable;
    return std::move(out_);
  }

 private:
  void connect(const std::vector<tcp::endpoint>& endpoints) {
    conn_.session.tcp().async_connect(endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
      if (finished_) return;
      if (ec) return finish("dial tcp " + url_.host + ":" + url_.port + ": connect: " + ec.message());
      out_.opened = true;
      handshake();
    });
  }

  void handshake() {
    conn_.session.handshake(url_.host, [this](beast::error_code ec) {
      if (finished_) return;
      if (ec) return finish("tls: " + ec.message());
      write();
    });
  }

  void write() {
    http::async_write(conn_.session.stream, request_, [this](beast::error_code ec, std::size_t) {
      if (finished_) return;
      if (ec) {
        out_.nothingArrived = true;
        return finish("write: " + ec.message());
      }
      readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(conn_.session.stream, conn_.buffer, parser_, [this](beast::error_code ec, std::size_t n) {
      if (finished_) return;
      headerBytes_ = n;
      if (ec && !parser_.got_some() && conn_.buffer.size() == 0) out_.nothingArrived = true;
      if (ec || !wantsBody()) return settle(ec);
      readBody();
    });
  }

  // A buffer at a time, so that chunk-size lines and trailers count against the framing budget
  // as they come.
  void readBody() {
    http::async_read_some(conn_.session.stream, conn_.buffer, parser_, [this](beast::error_code ec, std::size_t n) {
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
  // answered. Only an answer read to its end, with nothing after it, leaves the connection ready
  // for another request.
  void settle(beast::error_code ec) {
    if (ec && !(ec == http::error::end_of_stream && parser_.is_header_done()))
      return finish("read: " + ec.message());
    answer_ = replyOf(parser_);
    out_.reusable = keeping_ == Keeping::kKeepAlive && !ec && parser_.is_done() && parser_.keep_alive() &&
                    conn_.buffer.size() == 0;
    finish("");
  }

  // The first end wins: the answer, an error, or the deadline. Closing the socket ends whatever
  // is still under way; a connection that stays open has nothing under way.
  void finish(const std::string& error) {
    if (finished_) return;
    finished_ = true;
    error_ = error;
    if (timedOut_) out_.nothingArrived = false;
    deadline_.cancel();
    if (!error.empty() || !out_.reusable) {
      out_.reusable = false;
      beast::error_code ignored;
      conn_.session.tcp().socket().close(ignored);
    }
  }

  Connection<Session>& conn_;
  const HttpCall& call_;
  const ParsedURL& url_;
  const std::chrono::steady_clock::time_point until_;
  const Keeping keeping_;
  net::steady_timer deadline_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
  std::size_t headerBytes_ = 0;
  std::size_t bodyBytes_ = 0;  // what the body has taken from the connection so far
  std::optional<HttpReply> answer_;
  std::string error_;
  Outcome out_;
  bool finished_ = false;
  bool timedOut_ = false;
};

// One scheme's calls over Beast, keeping at most one idle connection. A call takes the kept one
// (when it is for the same key, not idle too long and still open) or makes its own; a call that
// ends with its connection reusable puts it back, in place of any other.
template <class Session>
class BeastLeg final : public Leg {
 public:
  BeastLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor) : keeping_(keeping), keepIdleFor_(keepIdleFor) {}

  Result<HttpReply> call(const HttpCall& call, const ParsedURL& url, Deadline deadline) override {
    const std::string key = keeping_ == Keeping::kKeepAlive ? keepingKey(call, url) : std::string();
    std::uint64_t generation = 0;
    auto conn = keeping_ == Keeping::kKeepAlive ? take(key, generation) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) conn = fresh(key);
    Outcome out = Exchange<Session>(*conn, call, url, deadline, keeping_).run();
    if (out.opened) ++opened_;
    // The server (or a proxy) closed it while it waited and the close crossed our request: the
    // request went nowhere, so it goes again, once, on a connection of its own.
    if (reused && out.nothingArrived) {
      conn = fresh(key);
      out = Exchange<Session>(*conn, call, url, deadline, keeping_).run();
      if (out.opened) ++opened_;
    }
    if (out.reusable) keep(std::move(conn), generation);
    return std::move(out.reply);
  }

  void forget() override {
    std::unique_ptr<Connection<Session>> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    dropped = std::move(kept_);
  }

  std::uint64_t connectionsOpened() const override { return opened_.load(); }

 private:
  std::unique_ptr<Connection<Session>> fresh(const std::string& key) {
    auto conn = std::make_unique<Connection<Session>>(shared_);
    conn->key = key;
    return conn;
  }

  // The kept connection when it can carry this call, else nothing.
  std::unique_ptr<Connection<Session>> take(const std::string& key, std::uint64_t& generation) {
    std::unique_ptr<Connection<Session>> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      generation = generation_;
      if (kept_ && std::chrono::steady_clock::now() - kept_->idleSince > keepIdleFor_) conn = std::move(kept_);
      else if (kept_ && kept_->key == key) conn = std::move(kept_);
    }
    if (conn && conn->key == key && std::chrono::steady_clock::now() - conn->idleSince <= keepIdleFor_ &&
        idleAndOpen(conn->session.tcp().socket()))
      return conn;
    return nullptr;  // one found too old or closed is closed here
  }

  void keep(std::unique_ptr<Connection<Session>> conn, std::uint64_t generation) {
    conn->idleSince = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_) return;  // forgotten while it was under way: closed on return
    std::swap(kept_, conn);  // the one it replaces is closed on return, after the lock
  }

  const Keeping keeping_;
  const std::chrono::milliseconds keepIdleFor_;
  typename Session::Shared shared_;
  std::mutex mu_;
  std::unique_ptr<Connection<Session>> kept_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace vesk::detail
