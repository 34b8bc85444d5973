// One connection's session: it reads requests one after another on its stream, hands each to the
// router (on the blocking pool when the route may wait) and writes the answers, within the
// server's limits. A template over the stream: beast::tcp_stream in the programs, the in-memory
// test stream in the tests; Transport<Stream> (transport.h) has what only a socket can do.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "shell/local_guard.h"
#include "shell/serving/exchange.h"
#include "shell/serving/idle_watch.h"
#include "shell/serving/transport.h"

namespace vesk::serving {

namespace http = boost::beast::http;

template <class Stream>
class Connection : public TableEntry, public std::enable_shared_from_this<Connection<Stream>> {
  using T = Transport<Stream>;
  using error_code = boost::system::error_code;
  friend class IdleWatch<Stream>;

 public:
  Connection(Stream stream, std::shared_ptr<ServingContext> ctx)
      : stream_(std::move(stream)), watch_(stream_), ctx_(std::move(ctx)), buffer_(kReadBuffer) {}
  ~Connection() override {
    giveBack();
    giveAnswer();
    ctx_->connections.gone(slot_);
  }

  // A new connection waits for its first bytes as an idle one does (and is as much the first to
  // go when the table is full), but only as long as a header may take.
  void start() {
    if (!ctx_->connections.enter(slot_, this->weak_from_this())) return close();
    awaitFirstBytes(kHeaderLimit);
  }

  // Closes a connection the table chose to make room, unless a request has begun on it meanwhile:
  // that one is answered, and the table counts it as an ordinary connection again. The wait is
  // cancelled rather than the stream closed, since its bytes may have arrived already.
  void evict() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->watch_.waiting()) return self->ctx_->connections.spare(self->slot_);
      self->evicting_ = true;
      T::cancel(self->stream_);
    });
  }

  void shut() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->shut_ = true;
      if (self->lingerTimer_) self->lingerTimer_->cancel();
      self->close();
    });
  }

 private:
  void waitForNext() {
    // The header clock starts with the next request's first bytes; until then the connection
    // waits at most the idle time, and is the first to go when the table is full.
    if (buffer_.size() > 0) return readHeader();
    awaitFirstBytes(ctx_->idleTimeout);
  }

  void awaitFirstBytes(std::chrono::steady_clock::duration limit) {
    ctx_->connections.markIdle(slot_);
    watch_.begin(limit, *this);
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->onFirstBytes(ec, n);
    });
  }

  // The watch's word that the wait has run out: the read ends, and with it the connection.
  void waitIsOver() {
    if (!shut_) T::cancel(stream_);
  }

  void onFirstBytes(error_code ec, std::size_t bytes) {
    watch_.end();
    ctx_->connections.markBusy(slot_);
    if (ec || shut_) return close();
    if (evicting_) {
      evicting_ = false;
      ctx_->connections.spare(slot_);  // its request came in before the eviction: it is served
    }
    buffer_.commit(bytes);
    readHeader();
  }

  // True when the bytes already read hold a whole header, so reading it cannot wait.
  bool headerBuffered() const {
    auto data = buffer_.data();
    std::string_view have(static_cast<const char*>(data.data()), data.size());
    return have.find("\r\n\r\n") != std::string_view::npos;
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderBytes);
    parser_->body_limit(boost::none);  // the route's limit is set once the path is known
    if (!headerBuffered()) T::expiresAfter(stream_, kHeaderLimit);
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->onHeader(ec, n);
    });
  }

  void onHeader(error_code ec, std::size_t headerBytes) {
    namespace net = boost::asio;
    T::expiresNever(stream_);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return answerAndClose(431, "431 Request Header Fields Too Large");
    // A declared length past the body limit is refused before any of the body is read.
    if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof || shut_)
      return close();
    if (ec) return answerAndClose(400, "400 Bad Request");

    auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    auto target = splitTarget(req_.target);
    if (!target) return answerAndClose(400, "400 Bad Request");
    req_.path = std::move(target->path);
    req_.rawQuery = std::move(target->rawQuery);
    for (const auto& f : msg) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    if (!peerAdmitted()) return answerAndClose(403, "403 Forbidden");
    if (!localRequestAllowed(req_, ctx_->allowedHosts)) return answerAndClose(403, "403 Forbidden");
    plan_ = ctx_->router.plan(req_);
    if (parser_->is_done()) return dispatch();  // no body: nothing to bound (the common case)
    const std::uint64_t limit = plan_.maxBody();
    if (auto len = parser_->content_length(); len && *len > limit) return answerAndClose(413, "413 Request Entity Too Large");
    parser_->body_limit(limit);
    headerBytes_ = headerBytes;
    bodyBytes_ = 0;
    const std::uint64_t want = parser_->content_length().value_or(limit);
    if (!ctx_->bodies.take(want)) return answerAndClose(503, "503 Service Unavailable");
    reserved_ = want;
    T::expiresAfter(stream_, kBodyTime);

    if (boost::beast::iequals(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](error_code ec, std::size_t) { self->onContinueSent(ec); });
      return;
    }
    readBody();
  }

  // The peer check runs once, at the connection's first request.
  bool peerAdmitted() {
    if (!ctx_->admitPeer) return true;
    if (!peerChecked_) {
      peerChecked_ = true;
      auto peer = T::peer(stream_);
      if (!peer) return peerAdmitted_ = false;
      try {
        peerAdmitted_ = ctx_->admitPeer(*peer);
      } catch (const std::exception&) {
        peerAdmitted_ = false;
      }
    }
    return peerAdmitted_;
  }

  void onContinueSent(error_code ec) {
    if (ec) return close();
    readBody();
  }

  // The body is read a buffer at a time, so that what it takes beyond the body itself (chunk-size
  // lines with their extensions, trailers) is counted against the header budget as it comes.
  void readBody() {
    http::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->onBody(ec, n);
    });
  }

  void onBody(error_code ec, std::size_t bytes) {
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
      return answerAndClose(413, "413 Request Entity Too Large");
    if (ec || shut_) return close();
    bodyBytes_ += bytes;
    const std::size_t body = parser_->get().body().size();
    if (headerBytes_ + (bodyBytes_ - std::min(bodyBytes_, body)) > kHeaderBytes)
      return answerAndClose(413, "413 Request Entity Too Large");
    if (!parser_->is_done()) return readBody();
    T::expiresNever(stream_);
    req_.body = std::move(parser_->get().body());
    dispatch();
  }

  void dispatch() {
    keepAlive_ = parser_->get().keep_alive();
    version_ = parser_->get().version();
    if (!plan_.blocks()) return write(answer());
    // The work guard keeps the I/O threads of a stopping server running until the answer is
    // back on the connection's own thread.
    auto work = boost::asio::make_work_guard(stream_.get_executor());
    bool queued = ctx_->pool.submit([self = this->shared_from_this(), work = std::move(work)]() mutable {
      Response res = self->answer();
      auto ex = self->stream_.get_executor();
      boost::asio::post(ex, [self = std::move(self), res = std::move(res)]() mutable { self->write(std::move(res)); });
      work.reset();
    });
    if (!queued) write(busyAnswer());
  }

  Response answer() {
    HandlerAnswer a = callHandler(plan_, req_);
    if (a.closeAfter) keepAlive_ = false;
    return std::move(a.res);
  }

  // The answer is serialised by hand into one reused buffer: status line, the handler's headers,
  // Date, Content-Length and Connection, then the body (appended when small, else sent beside it).
  void write(Response res) {
    namespace net = boost::asio;
    if (shut_) return release();
    bool noBody = statusHasNoBody(res.status);
    body_ = std::move(res.body);
    bodyOwner_ = std::move(res.bodyOwner);
    std::string_view body = !body_.empty() ? std::string_view(body_) : res.staticBody;
    if (noBody) body = {};
    bool keep = keepAlive_ && !closeAfter_;
    writeHead(out_, res, version_, keep, noBody, body.size());
    if (req_.method == "HEAD") body = {};
    // A body sent beside the head is held until the peer has read it: it must fit the budget of
    // such answers (embedded files are in the program and cost nothing to hold).
    if (body.size() > kInlineBody && (!body_.empty() || bodyOwner_)) {
      const void* shared = body_.empty() ? bodyOwner_.get() : nullptr;
      if (!ctx_->answers.take(shared, body.size())) {
        std::string().swap(body_);
        bodyOwner_.reset();
        return write(busyAnswer("too many answers waiting to be sent, try again later"));
      }
      charged_ = body.size();
      chargedShared_ = shared;
    }
    if (ctx_->onAnswer) ctx_->onAnswer(res.status);
    if (body.size() <= kInlineBody) {
      out_.append(body.data(), body.size());
      body = {};
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(out_), net::buffer(body.data(), body.size())};
    // A small answer goes straight into the socket's buffer; only a large one can be held up by a
    // peer that does not read, and only it pays for a timer.
    const bool timed = body.size() > 0;
    if (timed) T::expiresAfter(stream_, kWriteTime);
    net::async_write(stream_, bufs, [self = this->shared_from_this(), keep, timed](error_code ec, std::size_t) {
      self->onWritten(ec, keep, timed);
    });
  }

  void onWritten(error_code ec, bool keep, bool timed) {
    if (timed) T::expiresNever(stream_);
    release();
    if (ec || shut_) return close();
    if (closeAfter_) return lingerAndClose();
    if (!keep) return close();
    waitForNext();
  }

  // An idle keep-alive connection holds no large buffers from its last exchange.
  void release() {
    giveBack();
    giveAnswer();
    std::string().swap(body_);
    bodyOwner_.reset();
    req_ = Request{};
    plan_ = {};
    parser_.reset();
    if (out_.capacity() > 2 * kInlineBody) std::string().swap(out_);
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) buffer_.shrink_to_fit();
  }

  void giveBack() {
    ctx_->bodies.give(reserved_);
    reserved_ = 0;
  }

  void giveAnswer() {
    if (charged_ == 0) return;
    ctx_->answers.give(chargedShared_, charged_);
    charged_ = 0;
    chargedShared_ = nullptr;
  }

  // Answers a request that will not be read on, then closes the connection.
  void answerAndClose(int status, std::string text) {
    closeAfter_ = true;
    keepAlive_ = false;
    version_ = 11;
    req_.method.clear();
    write(refusal(status, std::move(text)));
  }

  // After refusing a request whose rest was not read (413, 400, ...): send FIN, then read and
  // drop what the peer still sends for a while before closing. Closing with unread bytes makes
  // the kernel answer with a reset, and a client still sending its body would lose the refusal.
  void lingerAndClose() {
    if (!T::shutdownSend(stream_)) return close();
    lingerUntil_ = std::chrono::steady_clock::now() + kLinger;
    T::expiresAt(stream_, lingerUntil_);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->onDrained(ec, n);
    });
  }

  void onDrained(error_code ec, std::size_t bytes) {
    drained_ += bytes;
    if (ec || shut_) return close();
    if (drained_ > kLingerBytes) return holdThenClose();
    buffer_.commit(bytes);
    drain();
  }

  // A peer that sends on and on: stop reading, which stalls it, and close when the linger is
  // over. It has had the whole time to read the refusal; closing at once would reset the
  // connection under it and could drop the refusal unread.
  void holdThenClose() {
    lingerTimer_.emplace(stream_.get_executor());
    lingerTimer_->expires_at(lingerUntil_);
    lingerTimer_->async_wait([self = this->shared_from_this()](error_code) { self->close(); });
  }

  void close() {
    watch_.stop();
    T::close(stream_);
  }

  Stream stream_;
  IdleWatch<Stream> watch_;  // the waits for a request's first bytes
  std::shared_ptr<ServingContext> ctx_;
  ConnectionTable::Slot slot_;
  bool evicting_ = false;  // that wait cancelled to make room
  bool shut_ = false;      // the server is stopping: nothing more is read or written
  bool peerChecked_ = false;
  bool peerAdmitted_ = false;
  std::size_t charged_ = 0;              // this answer's share of the answer budget
  const void* chargedShared_ = nullptr;  // and the shared copy it was charged for
  std::size_t reserved_ = 0;             // this request's share of the body budget
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Router::Plan plan_;  // the router's decision for req_
  std::string out_;   // the answer's head (and a small body), reused across requests
  std::string body_;  // a large body, kept until it is written
  std::shared_ptr<const void> bodyOwner_;  // keeps a shared body alive until it is written
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::optional<boost::asio::steady_timer> lingerTimer_;
  std::size_t headerBytes_ = 0;  // the request line and headers of the request being read
  std::size_t bodyBytes_ = 0;    // what its body has taken from the connection so far
  unsigned version_ = 11;
};

// Takes a new connection into the server: false (and the stream closed) when the table has no
// room for it. Connections chosen to make room are told to go.
template <class Stream>
bool startConnection(Stream stream, const std::shared_ptr<ServingContext>& ctx) {
  ConnectionTable::Admission a = ctx->connections.admit();
  if (a.admitted)
    std::make_shared<Connection<Stream>>(std::move(stream), ctx)->start();
  else
    Transport<Stream>::close(stream);
  for (auto& c : a.evict) c->evict();
  return a.admitted;
}

}  // namespace vesk::serving
