// The accept loop and the server's life: its I/O threads start in serve() and end when it stops,
// by stop() or because accepting failed for good.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <system_error>
#include <thread>
#include <vector>

#include "shell/mutex.h"
#include "shell/os/net.h"
#include "shell/serving.h"
#include "shell/serving/connection.h"

namespace vesk {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using serving::ServingContext;

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::try_again ||
         ec == net::error::interrupted || ec == net::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// The I/O threads, joined by whoever asks first; a second caller waits until they are.
class IoThreads {
 public:
  // Throws std::system_error when a thread cannot be started; those started so far stay.
  void start(int count, net::io_context& ioc) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (int i = 0; i < count; ++i) threads_.emplace_back([&ioc] { ioc.run(); });
  }

  void join() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (joined_) return;
    for (auto& t : threads_) t.join();
    joined_ = true;
  }

 private:
  Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  bool joined_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct Server::Running {
  Running(int threads, const Router& router, const ServeOptions& options)
      : ioThreads(threads),
        onEnded(options.onEnded),
        ioc(threads),
        ctx(std::make_shared<ServingContext>(router, options)),
        strand(net::make_strand(ioc)),
        acceptor(strand),
        backoff(strand) {}

  const int ioThreads;
  std::function<void(const std::string&)> onEnded;
  net::io_context ioc;
  std::shared_ptr<ServingContext> ctx;  // the connections hold it too
  // The acceptor's handlers and end() run one at a time, whatever the number of I/O threads.
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  net::steady_timer backoff;
  std::chrono::milliseconds delay{0};
  bool ending = false;  // on the I/O threads: accepting has stopped
  std::string error;    // why accepting stopped; read once the threads are joined
  IoThreads threads;

  // A connection's handlers must run one at a time. One I/O thread runs them so already, and
  // then the connection uses the io_context's own executor, which costs less per operation
  // than a strand; with more threads each connection has a strand of its own.
  void accept() {
    auto onAccept = [this](boost::system::error_code ec, tcp::socket socket) { onAccepted(ec, std::move(socket)); };
    if (ioThreads == 1) acceptor.async_accept(ioc.get_executor(), std::move(onAccept));
    else acceptor.async_accept(net::make_strand(ioc), std::move(onAccept));
  }

  void onAccepted(boost::system::error_code ec, tcp::socket socket) {
    if (ending) return;
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        error = ec.message();
        end();
        if (onEnded) onEnded(error);
        return;
      }
      // Out of descriptors and the like: wait a little and go on, as a busy server must.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      backoff.expires_after(delay);
      backoff.async_wait([this](boost::system::error_code) {
        if (!ending) accept();
      });
      return;
    }
    delay = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // At the cap with every connection busy the new one is refused rather than run the program
    // out of descriptors.
    serving::startConnection(boost::beast::tcp_stream(std::move(socket)), ctx);
    accept();
  }

  // Stops accepting and closes every connection; the I/O threads end when the last of them is
  // gone. Runs on the acceptor's strand.
  void end() {
    if (ending) return;
    ending = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    for (auto& c : ctx->connections.closeAll()) c->shut();
  }

  std::string join() {
    threads.join();
    return error.empty() ? std::string("accept loop ended") : error;
  }
};

Server::Server(std::shared_ptr<Running> running) : running_(std::move(running)) {}
Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}

Server::~Server() { stop(); }

void Server::stop() {
  if (!running_) return;
  net::post(running_->strand, [r = running_.get()] { r->end(); });
  running_->join();
}

std::string Server::wait() { return running_ ? running_->join() : std::string("accept loop ended"); }

Result<Server> serve(Listener listener, const Router& router, ServeOptions options) {
  os::raiseDescriptorLimit();
  int threads = options.ioThreads < 1 ? 1 : options.ioThreads;
  auto running = std::make_shared<Server::Running>(threads, router, options);
  boost::system::error_code ec;
  running->acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.fd), ec);
  if (ec) return failure("cannot serve on port " + std::to_string(listener.port) + ": " + ec.message());
  running->accept();
  try {
    running->threads.start(threads, running->ioc);
  } catch (const std::system_error& e) {
    Server started(std::move(running));  // the threads that did start are stopped and joined
    return failure(std::string("cannot start the server's threads: ") + e.what());
  }
  return Server(std::move(running));
}

}  // namespace vesk
