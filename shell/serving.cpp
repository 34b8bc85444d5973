// Serving: one asynchronous session per connection on the I/O thread(s); handlers that may
// wait run on an elastic pool so that they never hold up other connections.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "shell/answers.h"
#include "shell/local_guard.h"
#include "shell/metrics.h"
#include "shell/os/calendar.h"
#include "shell/os/net.h"
#include "shell/serving.h"
#include "shell/text.h"
#include "shell/timefmt.h"

namespace vesk {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kHeaderLimit = std::chrono::seconds(5);
// Request line and headers; chunk-size lines and trailers count against the same budget.
constexpr std::uint32_t kHeaderBytes = 1 << 16;
// Unparsed input a connection may hold: a whole header, or one chunk-size line or trailer section,
// must fit. Past it the request is refused instead of the buffer growing.
constexpr std::size_t kReadBuffer = kHeaderBytes + 16384;
constexpr std::size_t kFirstRead = 1024;   // bytes asked for when a kept-alive connection wakes
constexpr std::size_t kInlineBody = 4096;  // bodies up to this size go out in the head's buffer
// A request's body must arrive, and an answer be taken, within these: a peer that stalls
// otherwise holds its buffers (and a large answer) for ever.
constexpr auto kBodyTime = std::chrono::seconds(30);
constexpr auto kWriteTime = std::chrono::seconds(60);
constexpr auto kLinger = std::chrono::seconds(2);     // how long a refused request's rest is drained
constexpr std::size_t kLingerBytes = 16u << 20;     // and at most how much of it

// Threads are started while queued work outnumbers idle workers, up to a cap, and end after a
// while without work. Past the cap (or when no thread can be had) work waits in the queue.
class BlockingPool {
 public:
  BlockingPool(int maxWorkers, std::size_t maxQueued) : maxWorkers_(maxWorkers), maxQueued_(maxQueued) {}

  // False when the queue is full: the caller answers at once instead of waiting.
  bool submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    // Work an idle worker takes at once does not wait.
    if (queue_.size() >= static_cast<std::size_t>(idle_) + maxQueued_) return false;
    queue_.push_back(std::move(task));
    if (queue_.size() <= static_cast<std::size_t>(idle_) || workers_ >= maxWorkers_) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error&) {
      cv_.notify_one();  // no new thread now; a busy worker takes it when it is free
    }
    return true;
  }

 private:
  const int maxWorkers_;
  const std::size_t maxQueued_;

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --workers_;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int workers_ = 0;
};

// Request bodies being read, across all connections: a body reserves its declared length (or the
// route's limit when chunked) before it is read, and a request that would pass the total is
// answered 503 instead. Many stalled uploads therefore cost at most this much.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  bool take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::size_t n) { used_ -= n; }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

// Answers a handler has made that are not yet sent: a peer that does not read holds its answer
// until the write time runs out. An answer sent from a shared copy (the session list, the logs)
// is charged once however many connections hold it, so it is the distinct answers that add up.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t total) : total_(total) {}

  // False when the answer would pass the total. While nothing is held any answer is let through,
  // so one larger than the whole budget still goes out, one at a time.
  bool take(const void* shared, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shared) {
      auto it = holders_.find(shared);
      if (it != holders_.end()) {
        ++it->second.holders;
        return true;
      }
    }
    if (used_ != 0 && n > total_ - std::min(used_, total_)) return false;
    used_ += n;
    if (shared) holders_.emplace(shared, Held{1, n});
    return true;
  }

  void give(const void* shared, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shared) {
      auto it = holders_.find(shared);
      if (it == holders_.end()) return;
      if (--it->second.holders > 0) return;
      n = it->second.bytes;  // what was charged, whoever sends it last
      holders_.erase(it);
    }
    used_ -= std::min(used_, n);
  }

 private:
  const std::size_t total_;
  std::mutex mu_;
  std::size_t used_ = 0;
  struct Held {
    std::size_t holders;  // connections sending it
    std::size_t bytes;    // what it was charged
  };
  std::unordered_map<const void*, Held> holders_;
};

class Session;

// The open connections, and those among them waiting idle for their next request, longest idle
// first. Past the cap an idle one is closed to make room: descriptors are what every other part
// of the program (accepting, its own outgoing calls, loading a library, the log) needs too.
class Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  // A connection's place in the table; only the table's lock reads or writes it.
  struct Slot {
    std::list<std::pair<std::weak_ptr<Session>, Slot*>>::iterator pos;
    bool idle = false;
    bool evicted = false;  // handed out by admit to be closed
  };

  // A connection was accepted. False when the cap is reached and none is idle: the caller closes
  // it. When room had to be made, evict holds the longest-idle connections, for the caller to close.
  bool admit(std::vector<std::shared_ptr<Session>>& evict) {
    std::lock_guard<std::mutex> lock(mu_);
    while (open_ - evicting_ >= cap_ && !idle_.empty()) {
      auto [weak, slot] = std::move(idle_.front());
      idle_.pop_front();
      slot->idle = false;
      // One that cannot be had is being destroyed and leaves the count by itself.
      if (auto s = weak.lock()) {
        slot->evicted = true;
        ++evicting_;
        evict.push_back(std::move(s));
      }
    }
    if (open_ - evicting_ >= cap_) return false;
    ++open_;
    return true;
  }

  // The connection's socket is gone.
  void gone(Slot& slot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot.idle) idle_.erase(slot.pos);
    slot.idle = false;
    --open_;
    if (slot.evicted) --evicting_;
  }

  // An evicted connection that turned out busy stays.
  void spare(Slot& slot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot.evicted) return;
    slot.evicted = false;
    --evicting_;
  }

  void markIdle(Slot& slot, std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot.idle || slot.evicted) return;
    slot.pos = idle_.insert(idle_.end(), {std::move(s), &slot});
    slot.idle = true;
  }
  void markBusy(Slot& slot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot.idle) return;
    idle_.erase(slot.pos);
    slot.idle = false;
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::size_t open_ = 0;
  std::size_t evicting_ = 0;  // handed out to be closed, not yet gone
  std::list<std::pair<std::weak_ptr<Session>, Slot*>> idle_;
};

std::string httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm = os::utcCalendar(now);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// Splits the target into the decoded path and the raw query; false on a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) query = std::string(target.substr(q + 1));
  path.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = hexDigitValue(raw[i + 1]), lo = hexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// What every connection of one server shares.
struct ServingContext {
  const Router& router;
  BlockingPool& pool;
  BodyBudget& bodies;
  AnswerBudget& answers;
  Connections& connections;
  std::chrono::milliseconds idleTimeout;
  std::function<bool(const PeerAddress&)> admitPeer;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServingContext& ctx)
      : stream_(std::move(socket)), ctx_(ctx), buffer_(kReadBuffer) {}
  ~Session() {
    giveBack();
    giveAnswer();
    ctx_.connections.gone(slot_);
  }

  // A new connection waits for its first bytes as an idle one does (and is as much the first to
  // go when the table is full), but only as long as a header may take.
  void start() { awaitFirstBytes(kHeaderLimit); }

  // Closes a connection the table chose to make room, unless a request has begun on it meanwhile:
  // that one is answered, and the table counts it as an ordinary connection again. The wait is
  // cancelled rather than the socket closed, since its bytes may have arrived already.
  void evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->awaiting_) return self->ctx_.connections.spare(self->slot_);
      self->evicting_ = true;
      beast::error_code ec;
      self->stream_.socket().cancel(ec);
    });
  }

 private:
  void waitForNext() {
    // The header clock starts with the next request's first bytes; until then the connection
    // waits at most the idle time, and is the first to go when the table is full.
    if (buffer_.size() > 0) return readHeader();
    awaitFirstBytes(ctx_.idleTimeout);
  }

  void awaitFirstBytes(std::chrono::steady_clock::duration limit) {
    ctx_.connections.markIdle(slot_, weak_from_this());
    awaiting_ = true;
    stream_.expires_after(limit);
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onFirstBytes(ec, n);
    });
  }

  void onFirstBytes(beast::error_code ec, std::size_t bytes) {
    stream_.expires_never();
    awaiting_ = false;
    ctx_.connections.markBusy(slot_);
    if (ec) return close();
    if (evicting_) {
      evicting_ = false;
      ctx_.connections.spare(slot_);  // its request came in before the eviction: it is served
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
    if (!headerBuffered()) stream_.expires_after(kHeaderLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onHeader(ec, n); });
  }

  void onHeader(beast::error_code ec, std::size_t headerBytes) {
    stream_.expires_never();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return answerAndClose(431, "431 Request Header Fields Too Large");
    // A declared length past the body limit is refused before any of the body is read.
    if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return close();
    if (ec) return answerAndClose(400, "400 Bad Request");

    auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    if (!splitTarget(req_.target, req_.path, req_.rawQuery)) return answerAndClose(400, "400 Bad Request");
    for (const auto& f : msg) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    if (!peerAdmitted()) return answerAndClose(403, "403 Forbidden");
    if (!localRequestAllowed(req_)) return answerAndClose(403, "403 Forbidden");
    if (parser_->is_done()) return dispatch();  // no body: nothing to bound (the common case)
    const std::uint64_t limit = ctx_.router.maxBody(req_.path);
    if (auto len = parser_->content_length(); len && *len > limit) return answerAndClose(413, "413 Request Entity Too Large");
    parser_->body_limit(limit);
    headerBytes_ = headerBytes;
    bodyBytes_ = 0;
    const std::uint64_t want = parser_->content_length().value_or(limit);
    if (!ctx_.bodies.take(want)) return answerAndClose(503, "503 Service Unavailable");
    reserved_ = want;
    stream_.expires_after(kBodyTime);

    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(*cont),
                       [self = shared_from_this(), cont](beast::error_code ec, std::size_t) { self->onContinueSent(ec); });
      return;
    }
    readBody();
  }

  // The peer check runs once, at the connection's first request.
  bool peerAdmitted() {
    if (!ctx_.admitPeer) return true;
    if (!peerChecked_) {
      peerChecked_ = true;
      beast::error_code ec1, ec2;
      auto local = stream_.socket().local_endpoint(ec1);
      auto remote = stream_.socket().remote_endpoint(ec2);
      if (ec1 || ec2) return peerAdmitted_ = false;
      PeerAddress peer{local.address().to_string(), local.port(), remote.address().to_string(), remote.port()};
      try {
        peerAdmitted_ = ctx_.admitPeer(peer);
      } catch (const std::exception&) {
        peerAdmitted_ = false;
      }
    }
    return peerAdmitted_;
  }

  void onContinueSent(beast::error_code ec) {
    if (ec) return close();
    readBody();
  }

  // The body is read a buffer at a time, so that what it takes beyond the body itself (chunk-size
  // lines with their extensions, trailers) is counted against the header budget as it comes.
  void readBody() {
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onBody(ec, n);
    });
  }

  void onBody(beast::error_code ec, std::size_t bytes) {
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
      return answerAndClose(413, "413 Request Entity Too Large");
    if (ec) return close();
    bodyBytes_ += bytes;
    const std::size_t body = parser_->get().body().size();
    if (headerBytes_ + (bodyBytes_ - std::min(bodyBytes_, body)) > kHeaderBytes)
      return answerAndClose(413, "413 Request Entity Too Large");
    if (!parser_->is_done()) return readBody();
    stream_.expires_never();
    req_.body = std::move(parser_->get().body());
    dispatch();
  }

  void dispatch() {
    keepAlive_ = parser_->get().keep_alive();
    version_ = parser_->get().version();
    if (!ctx_.router.blocks(req_)) return write(answer());
    bool queued = ctx_.pool.submit([self = shared_from_this()] { self->answerOffThread(); });
    if (!queued) write(busyAnswer());
  }

  // On a pool thread: the handler's answer goes back to the connection's own thread to be written.
  void answerOffThread() {
    Response res = answer();
    net::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->write(std::move(res));
    });
  }

  // Every worker is busy and the queue is full: say so now rather than queue without end.
  static Response busyAnswer(const char* why = "too many requests in progress, try again later") {
    Response res;
    writeJSON(res, Json::map({{"ok", false}, {"error", why}}), 503);
    res.setHeader("Retry-After", "1");
    return res;
  }

  // A handler that throws must not take the program down: the request gets a 500 and the
  // connection is closed.
  Response answer() {
    Response res;
    try {
      ctx_.router.serve(req_, res);
    } catch (const std::exception&) {
      res = Response{};
      res.status = 500;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "500 Internal Server Error\n";
      keepAlive_ = false;
    }
    return res;
  }

  // The answer is serialised by hand into one reused buffer: status line, the handler's headers,
  // Date, Content-Length and Connection, then the body (appended when small, else sent beside it).
  void write(Response res) {
    bool noBody = res.status < 200 || res.status == 204 || res.status == 304;
    body_ = std::move(res.body);
    bodyOwner_ = std::move(res.bodyOwner);
    std::string_view body = !body_.empty() ? std::string_view(body_) : res.staticBody;
    if (noBody) body = {};
    bool keep = keepAlive_ && !closeAfter_;
    out_.clear();
    out_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out_ += std::to_string(res.status);
    out_.push_back(' ');
    beast::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
    out_.append(reason.data(), reason.size());
    out_ += "\r\n";
    bool hasConnection = false;
    for (const auto& h : res.headers) {
      if (beast::iequals(h.first, "Connection")) hasConnection = true;
      out_ += h.first;
      out_ += ": ";
      out_ += h.second;
      out_ += "\r\n";
    }
    out_ += "Date: ";
    out_ += httpDate();
    out_ += "\r\n";
    if (!noBody) {
      out_ += "Content-Length: ";
      out_ += std::to_string(body.size());
      out_ += "\r\n";
    }
    if (!hasConnection) {
      if (!keep && version_ != 10) out_ += "Connection: close\r\n";
      if (keep && version_ == 10) out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (req_.method == "HEAD") body = {};
    // A body sent beside the head is held until the peer has read it: it must fit the budget of
    // such answers (embedded files are in the program and cost nothing to hold).
    if (body.size() > kInlineBody && (!body_.empty() || bodyOwner_)) {
      const void* shared = body_.empty() ? bodyOwner_.get() : nullptr;
      if (!ctx_.answers.take(shared, body.size())) {
        std::string().swap(body_);
        bodyOwner_.reset();
        return write(busyAnswer("too many answers waiting to be sent, try again later"));
      }
      charged_ = body.size();
      chargedShared_ = shared;
    }
    answerCounts.count(res.status);
    if (body.size() <= kInlineBody) {
      out_.append(body.data(), body.size());
      body = {};
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(out_), net::buffer(body.data(), body.size())};
    // A small answer goes straight into the socket's buffer; only a large one can be held up by a
    // peer that does not read, and only it pays for a timer.
    const bool timed = body.size() > 0;
    if (timed) stream_.expires_after(kWriteTime);
    net::async_write(stream_, bufs, [self = shared_from_this(), keep, timed](beast::error_code ec, std::size_t) {
      self->onWritten(ec, keep, timed);
    });
  }

  void onWritten(beast::error_code ec, bool keep, bool timed) {
    if (timed) stream_.expires_never();
    release();
    if (ec) return close();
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
    parser_.reset();
    if (out_.capacity() > 2 * kInlineBody) std::string().swap(out_);
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) buffer_.shrink_to_fit();
  }

  void giveBack() {
    ctx_.bodies.give(reserved_);
    reserved_ = 0;
  }

  void giveAnswer() {
    if (charged_ == 0) return;
    ctx_.answers.give(chargedShared_, charged_);
    charged_ = 0;
    chargedShared_ = nullptr;
  }

  // Answers a request that will not be read on, then closes the connection.
  void answerAndClose(int status, std::string text) {
    closeAfter_ = true;
    keepAlive_ = false;
    version_ = 11;
    Response res;
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("Connection", "close");
    res.body = std::move(text);
    if (status == 403 || status == 413) res.body += "\n";
    req_.method.clear();
    write(std::move(res));
  }

  // After refusing a request whose rest was not read (413, 400, ...): send FIN, then read and
  // drop what the peer still sends for a while before closing. Closing with unread bytes makes
  // the kernel answer with a reset, and a client still sending its body would lose the refusal.
  void lingerAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lingerUntil_ = std::chrono::steady_clock::now() + kLinger;
    stream_.expires_at(lingerUntil_);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onDrained(ec, n);
    });
  }

  void onDrained(beast::error_code ec, std::size_t bytes) {
    drained_ += bytes;
    if (ec) return close();
    if (drained_ > kLingerBytes) return holdThenClose();
    buffer_.commit(bytes);
    drain();
  }

  // A peer that sends on and on: stop reading, which stalls it, and close when the linger is
  // over. It has had the whole time to read the refusal; closing at once would reset the
  // connection under it and could drop the refusal unread.
  void holdThenClose() {
    auto timer = std::make_shared<net::steady_timer>(stream_.get_executor());
    timer->expires_at(lingerUntil_);
    timer->async_wait([self = shared_from_this(), timer](beast::error_code) { self->close(); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  ServingContext& ctx_;
  Connections::Slot slot_;
  bool awaiting_ = false;  // waiting for a request's first bytes
  bool evicting_ = false;  // that wait cancelled to make room
  bool peerChecked_ = false;
  bool peerAdmitted_ = false;
  std::size_t charged_ = 0;              // this answer's share of the answer budget
  const void* chargedShared_ = nullptr;  // and the shared copy it was charged for
  std::size_t reserved_ = 0;  // this request's share of the body budget
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  std::string out_;   // the answer's head (and a small body), reused across requests
  std::string body_;  // a large body, kept until it is written
  std::shared_ptr<const void> bodyOwner_;  // keeps a shared body alive until it is written
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::size_t headerBytes_ = 0;  // the request line and headers of the request being read
  std::size_t bodyBytes_ = 0;    // what its body has taken from the connection so far
  unsigned version_ = 11;
};

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::try_again ||
         ec == net::error::interrupted || ec == net::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

class Server {
 public:
  Server(net::io_context& ioc, Listener l, ServingContext& ctx) : ioc_(ioc), acceptor_(ioc), ctx_(ctx), backoff_(ioc) {
    acceptor_.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(l.fd));
  }

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           [this](beast::error_code ec, tcp::socket socket) { onAccepted(ec, std::move(socket)); });
  }

  const std::string& error() const { return error_; }

 private:
  void onAccepted(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        error_ = ec.message();
        ioc_.stop();
        return;
      }
      // Out of descriptors and the like: wait a little and go on, as a busy server must.
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      backoff_.expires_after(delay_);
      backoff_.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::vector<std::shared_ptr<Session>> evict;
    if (!ctx_.connections.admit(evict)) {
      // Every connection is busy with a request: this one is refused rather than run the
      // program out of descriptors.
      socket.close(ignored);
    } else {
      std::make_shared<Session>(std::move(socket), ctx_)->start();
    }
    for (auto& s : evict) s->evict();
    accept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  ServingContext& ctx_;
  net::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  std::string error_;
};

// Without a cap of its own a server keeps a reserve of descriptors beside its connections.
std::size_t connectionCap(std::size_t asked) {
  if (asked > 0) return asked;
  std::optional<std::size_t> limit = os::descriptorLimit();
  if (!limit) return 16384;  // sockets are not counted against a limit here: a cap of our own
  std::size_t reserve = std::clamp<std::size_t>(*limit / 8, 16, 512);
  return *limit > 2 * reserve ? *limit - reserve : std::max<std::size_t>(*limit / 2, 1);
}

}  // namespace

std::optional<Listener> portSearch(std::int64_t basePort) {
  for (std::int64_t i = 0; i < 20; ++i) {
    // Port 0 would let the system choose; outside 1..65535 there is nothing to take (and the
    // sum is only formed where it cannot overflow).
    if (basePort > 65535 - i || basePort < 1 - i) continue;
    std::int64_t port = basePort + i;
    auto s = os::listenLoopback(static_cast<int>(port));
    if (!s) continue;
    return Listener{*s, static_cast<int>(port)};
  }
  return std::nullopt;
}

std::string uiAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string serve(Listener listener, const Router& router, ServeOptions options) {
  os::raiseDescriptorLimit();
  int threads = options.ioThreads < 1 ? 1 : options.ioThreads;
  // Never freed: blocking handlers still running when serving ends post their answers here.
  auto* ioc = new net::io_context(threads);
  auto* pool = new BlockingPool(std::max(1, options.blockingThreads), options.blockingQueue);  // outlives its workers
  auto* bodies = new BodyBudget(options.bodyBudget);
  auto* answers = new AnswerBudget(options.answerBudget);
  auto* connections = new Connections(connectionCap(options.maxConnections));
  auto* ctx = new ServingContext{router, *pool, *bodies, *answers, *connections, options.idleTimeout,
                                 std::move(options.admitPeer)};
  auto* server = new Server(*ioc, listener, *ctx);
  server->accept();
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([ioc] { ioc->run(); });
  ioc->run();
  for (auto& t : extra) t.join();
  return server->error().empty() ? std::string("accept loop ended") : server->error();
}

}  // namespace vesk
