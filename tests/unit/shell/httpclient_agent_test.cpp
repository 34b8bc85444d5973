// The HTTP client's kept connection: reuse, what ends it, stale connections, the deadline, threads.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/httpclient.h"

using namespace vesk;

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// A server on 127.0.0.1 that counts the connections it accepts and the requests it reads, and
// answers by path:
//   /keep        200, the connection kept         /close       200 with "Connection: close"
//   /hangup      200, then the connection closed  /http10      HTTP/1.0 200 without keep-alive
//   /http10-keep HTTP/1.0 200 with keep-alive     /till-eof    200 whose body ends at the close
//   /error-long  404 with a 256 KiB body, kept    /late-body   200 whose body follows 100 ms later
//   /silent      no answer at all                 /slow        200 after 300 ms
//   /extra       200 followed by a stray second answer, body "stale", that nothing asked for
// After "Connection: close" and HTTP/1.0 it reads on instead of closing, so that a client sending
// there anyway shows in the request count. Each body names the connection and the request on it:
// {"conn":C,"req":R}. With `dropAfter` set, a connection that has answered that many requests
// closes on the next one, unanswered.
struct ServerOptions {
  int dropAfter = -1;
  std::string certFile, keyFile;  // both set: TLS
};

class CountingServer {
 public:
  CountingServer() : CountingServer(ServerOptions{}) {}
  explicit CountingServer(ServerOptions options)
      : options_(std::move(options)), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    if (!options_.certFile.empty()) {
      tls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.certFile);
      tls_->use_private_key_file(options_.keyFile, net::ssl::context::pem);
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~CountingServer() {
    stopping_ = true;
    {
      // Wakes the blocked accept.
      net::io_context ioc;
      tcp::socket poke(ioc);
      boost::system::error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
      acceptThread_.join();
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      boost::system::error_code ec;
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  // The Connection header of the latest request ("" when it sent none).
  std::string lastConnectionHeader() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastConnection_;
  }

 private:
  void acceptLoop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_) return;
      if (ec) continue;
      const int conn = ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket, conn] {
        if (!tls_) return serve(*socket, conn);
        net::ssl::stream<tcp::socket&> stream(*socket, *tls_);
        boost::system::error_code hec;
        stream.handshake(net::ssl::stream_base::server, hec);
        if (!hec) serve(stream, conn);
      });
    }
  }

  template <class Stream>
  void serve(Stream& stream, int conn) {
    boost::beast::flat_buffer buffer;
    for (int answered = 0;; ++answered) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      ++requests_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lastConnection_ = std::string(req[http::field::connection]);
      }
      if (options_.dropAfter >= 0 && answered == options_.dropAfter) return hangUp(stream);
      const std::string path(req.target());
      if (path == "/silent") {
        while (!ec) http::read(stream, buffer, req, ec);  // until the client gives up
        return;
      }
      if (path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string body = "{\"conn\":" + std::to_string(conn) + ",\"req\":" + std::to_string(answered + 1) + "}";
      std::string status = "HTTP/1.1 200 OK\r\n", headers, payload = body;
      if (path == "/close") headers = "Connection: close\r\n";
      if (path == "/http10") status = "HTTP/1.0 200 OK\r\n";
      if (path == "/http10-keep") status = "HTTP/1.0 200 OK\r\n", headers = "Connection: keep-alive\r\n";
      if (path == "/error-long") status = "HTTP/1.1 404 Not Found\r\n", payload = std::string(256 * 1024, 'x');
      if (path != "/till-eof") headers += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
      if (req.method() == http::verb::head) payload.clear();
      if (path == "/extra") payload += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
      if (path == "/late-body") {
        net::write(stream, net::buffer(status + headers + "\r\n"), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net::write(stream, net::buffer(payload), ec);
      } else {
        net::write(stream, net::buffer(status + headers + "\r\n" + payload), ec);
      }
      if (ec) return;
      if (path == "/hangup" || path == "/till-eof") return hangUp(stream);
    }
  }

  template <class Stream>
  static void hangUp(Stream& stream) {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
  }

  const ServerOptions options_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<net::ssl::context> tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, requests_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::string lastConnection_;
  std::thread acceptThread_;
};

HttpCall get(const std::string& url) {
  HttpCall call;
  call.url = url;
  return call;
}

}  // namespace

TEST(HttpAgent, ReusesOneConnectionForCallsInARow) {
  CountingServer server;
  HttpAgent agent;
  HttpCall post = get(server.base() + "/keep");
  post.method = "POST";
  post.body = R"({"id":"a"})";
  HttpCall head = get(server.base() + "/keep");
  head.method = "HEAD";  // announces a body it does not send: the next answer must still be read right
  const HttpCall calls[] = {get(server.base() + "/keep"), post, head, get(server.base() + "/keep")};
  const char* bodies[] = {R"({"conn":1,"req":1})", R"({"conn":1,"req":2})", "", R"({"conn":1,"req":4})"};
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    auto r = agent.call(calls[i]);
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, bodies[i]) << i;
    EXPECT_EQ(server.lastConnectionHeader(), "") << "a kept connection is not asked to close";
  }
  EXPECT_EQ(agent.connectionsOpened(), 1u);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpAgent, KeepsOnlyConnectionsLeftReadyForTheNextRequest) {
  struct Case {
    const char* what;
    const char* path;
    bool readBody, bodyOnlyOn2xx;
    int status;
    int connections;  // for two calls in a row
  };
  const Case cases[] = {
      {"Connection: close", "/close", true, false, 200, 2},
      {"HTTP/1.0 without keep-alive", "/http10", true, false, 200, 2},
      {"HTTP/1.0 with keep-alive", "/http10-keep", true, false, 200, 1},
      {"body delimited by the close", "/till-eof", true, false, 200, 2},
      {"non-2xx body left unread", "/error-long", true, true, 404, 2},
      {"body not waited for", "/keep", false, false, 200, 2},
      {"body not waited for, sent after the header", "/late-body", false, false, 200, 2},
      {"non-2xx body read to its end", "/error-long", true, false, 404, 1},
      {"bytes after the answer", "/extra", true, false, 200, 2},
  };
  for (const auto& c : cases) {
    CountingServer server;
    HttpAgent agent;
    for (int i = 0; i < 2; ++i) {
      HttpCall call = get(server.base() + c.path);
      call.readBody = c.readBody;
      call.bodyOnlyOn2xx = c.bodyOnlyOn2xx;
      auto r = agent.call(call);
      ASSERT_TRUE(r) << c.what << " #" << i << ": " << r.error();
      EXPECT_EQ(r->status, c.status) << c.what;
      EXPECT_NE(r->body, "stale") << c.what;
    }
    // An unread body would have been read as the second answer had the connection been kept.
    EXPECT_EQ(agent.connectionsOpened(), static_cast<std::uint64_t>(c.connections)) << c.what;
    EXPECT_EQ(server.accepted(), c.connections) << c.what;
    EXPECT_EQ(server.requests(), 2) << c.what << ": nothing sent where the server said it closes";
  }
}

TEST(HttpAgent, AConnectionClosedWhileKeptIsReplacedWithoutFailingTheCall) {
  struct Case {
    const char* what;
    const char* first;  // the path of the call that leaves the connection kept
    int dropAfter;
    int requests;  // that the server read over both calls
  };
  const Case cases[] = {
      // Found closed before the request goes out.
      {"closed while idle", "/hangup", -1, 2},
      // The close crosses the request: it is read and never answered, then sent again.
      {"closed on the next request", "/keep", 1, 3},
  };
  for (const auto& c : cases) {
    CountingServer server({c.dropAfter});
    HttpAgent agent;
    ASSERT_TRUE(agent.call(get(server.base() + c.first))) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = agent.call(get(server.base() + "/keep"));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->body, R"({"conn":2,"req":1})") << c.what;
    EXPECT_EQ(agent.connectionsOpened(), 2u) << c.what;
    EXPECT_EQ(server.accepted(), 2) << c.what;
    EXPECT_EQ(server.requests(), c.requests) << c.what;
  }
}

TEST(HttpAgent, AFreshConnectionsFailureIsTheCallsAndNotRetried) {
  CountingServer server({0});
  HttpAgent agent;
  const std::string url = server.base() + "/keep";
  auto r = agent.call(get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Get \"" + url + "\": read: ", 0), 0u) << r.error();
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(agent.connectionsOpened(), 1u);
}

TEST(HttpAgent, TheDeadlineBoundsACallOnAKeptConnection) {
  CountingServer server;
  HttpAgent agent;
  ASSERT_TRUE(agent.call(get(server.base() + "/keep")));
  HttpCall silent = get(server.base() + "/silent");
  silent.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto r = agent.call(silent);
  ASSERT_FALSE(r);
  // A generous bound: the point is that the call ends, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error(), "Get \"" + silent.url + "\": timeout awaiting response (Client.Timeout exceeded)");
  EXPECT_EQ(agent.connectionsOpened(), 1u) << "the kept connection carried it, and the time-out is not retried";
  // The timed-out connection is gone; the next call makes its own.
  auto next = agent.call(get(server.base() + "/keep"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, R"({"conn":2,"req":1})");
}

TEST(HttpAgent, ForgetsWhenToldAndWhenIdleTooLongAndKeepsOneKeyAtATime) {
  CountingServer a, b;
  {
    HttpAgent agent;
    ASSERT_TRUE(agent.call(get(a.base() + "/keep")));
    agent.forget();
    ASSERT_TRUE(agent.call(get(a.base() + "/keep")));
    EXPECT_EQ(agent.connectionsOpened(), 2u) << "forget()";
  }
  {
    HttpAgent agent(std::chrono::milliseconds(100));
    ASSERT_TRUE(agent.call(get(a.base() + "/keep")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(agent.call(get(a.base() + "/keep")));
    EXPECT_EQ(agent.connectionsOpened(), 2u) << "idle past the bound";
  }
  {
    HttpAgent agent;
    HttpCall withLogin = get(a.base() + "/keep");
    withLogin.login = BasicLogin{"u", "p"};
    for (const auto& call : {get(a.base() + "/keep"), withLogin, get(b.base() + "/keep"), get(b.base() + "/keep")})
      ASSERT_TRUE(agent.call(call)) << call.url;
    EXPECT_EQ(agent.connectionsOpened(), 3u) << "another login or another server is another connection";
  }
}

TEST(HttpAgent, CallsFromSeveralThreadsAtOnce) {
  CountingServer server;
  HttpAgent agent;
  std::vector<Result<HttpReply>> slow(2, failure("not run"));
  {
    std::vector<std::thread> threads;
    for (auto& r : slow) threads.emplace_back([&] { r = agent.call(get(server.base() + "/slow")); });
    for (auto& t : threads) t.join();
  }
  for (const auto& r : slow) ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(agent.connectionsOpened(), 2u) << "the overlapping calls each had a connection";
  ASSERT_TRUE(agent.call(get(server.base() + "/keep")));
  EXPECT_EQ(agent.connectionsOpened(), 2u) << "one of them was kept";

  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!agent.call(get(server.base() + (i % 5 == 0 ? "/close" : "/keep")))) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(agent.connectionsOpened(), static_cast<std::uint64_t>(server.accepted()));
}

TEST(HttpAgent, FailsWithTheTextsOfHttpCall) {
  CountingServer server;
  HttpCall inClear = get("http://192.0.2.1:8765/health");
  inClear.login = BasicLogin{"u", "p"};
  for (const auto& call : {get("http://127.0.0.1:1/health"), get("http://[::1/"), inClear}) {
    HttpAgent agent;
    auto viaAgent = agent.call(call);
    auto once = httpCall(call);
    ASSERT_FALSE(viaAgent) << call.url;
    ASSERT_FALSE(once) << call.url;
    EXPECT_EQ(viaAgent.error(), once.error());
  }
  // The one-off call asks the server to close after it.
  ASSERT_TRUE(httpCall(get(server.base() + "/keep")));
  EXPECT_EQ(server.lastConnectionHeader(), "close");
}

namespace {

// A self-signed certificate for 127.0.0.1, trusted for the calls made while this lives: OpenSSL
// reads SSL_CERT_FILE when an https leg sets up its context.
struct TrustedCertificate {
  std::filesystem::path dir, cert, key;
  bool made = false;
  TrustedCertificate() {
    dir = std::filesystem::temp_directory_path() / ("vesk-agent-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
  }
  void trust() const { ::setenv("SSL_CERT_FILE", cert.c_str(), 1); }
  ~TrustedCertificate() {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

TEST(HttpAgent, KeepsTlsConnectionsAndReplacesClosedOnes) {
  TrustedCertificate certificate;
  if (!certificate.made) GTEST_SKIP() << "no openssl tool to make a certificate";
  {
    CountingServer server({-1, certificate.cert.string(), certificate.key.string()});
    HttpAgent untrusting;
    auto refused = untrusting.call(get(server.base() + "/keep"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("\": tls: "), std::string::npos) << refused.error();
    EXPECT_EQ(server.requests(), 0);
  }
  certificate.trust();
  for (int dropAfter : {-1, 2}) {
    CountingServer server({dropAfter, certificate.cert.string(), certificate.key.string()});
    HttpAgent agent;
    for (int i = 0; i < 3; ++i) {
      auto r = agent.call(get(server.base() + "/keep"));
      ASSERT_TRUE(r) << "drop after " << dropAfter << ", call " << i << ": " << r.error();
      EXPECT_EQ(r->body, i < 2 || dropAfter < 0 ? "{\"conn\":1,\"req\":" + std::to_string(i + 1) + "}"
                                                 : R"({"conn":2,"req":1})");
    }
    const int connections = dropAfter < 0 ? 1 : 2;
    EXPECT_EQ(agent.connectionsOpened(), static_cast<std::uint64_t>(connections)) << dropAfter;
    EXPECT_EQ(server.accepted(), connections) << dropAfter;
  }
}
