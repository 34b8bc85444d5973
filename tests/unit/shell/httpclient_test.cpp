// The HTTP client: addresses, reply limits and framing.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <gtest/gtest.h>

#include "shell/httpclient.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(HttpClientLimits, BadPortsAreErrorsNotCrashes) {
  for (const char* url : {"http://[::1]:abc/health", "http://[::1]:/health", "http://[::1]x/", "http://h:1x/",
                          "http://h:999999999999999999999/", "http://[::1]:70000/"}) {
    auto u = parseURL(url);
    ASSERT_FALSE(u) << url;
    EXPECT_NE(u.error().find("invalid port"), std::string::npos) << url << ": " << u.error();
  }
}

TEST(HttpClientLimits, RefusesOversizedReplies) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  int port = acc.local_endpoint().port();
  std::thread server([&] {
    auto sock = acc.accept();
    char buf[4096];
    sock.read_some(net::buffer(buf));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n";
    boost::system::error_code ec;
    net::write(sock, net::buffer(head), ec);
    std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 46 && !ec; ++i) net::write(sock, net::buffer(chunk), ec);
  });
  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  call.timeout = std::chrono::seconds(4);
  auto r = httpCall(call);
  server.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// A stand-in server for the client's limits: it answers the first request with `head`, then
// writes `unit` over and over until `bytes` have gone out or the client hangs up, and keeps the
// connection.
static int hostileServer(std::thread& thread, std::string head, std::string unit, std::size_t bytes) {
  namespace net = boost::asio;
  auto ioc = std::make_shared<net::io_context>();
  auto acc = std::make_shared<net::ip::tcp::acceptor>(*ioc, net::ip::tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
  int port = acc->local_endpoint().port();
  thread = std::thread([ioc, acc, head, unit, bytes] {
    auto sock = acc->accept();
    char buf[4096];
    sock.read_some(net::buffer(buf));
    boost::system::error_code ec;
    net::write(sock, net::buffer(head), ec);
    std::string block;
    while (block.size() < 64 * 1024) block += unit;
    for (std::size_t sent = 0; sent < bytes && !ec; sent += block.size()) net::write(sock, net::buffer(block), ec);
    // Then hold the connection until the client gives up on it.
    while (!ec) sock.read_some(net::buffer(buf), ec);
  });
  return port;
}

TEST(HttpClientLimits, FailsAnswersFramedAtLength) {
  struct Case {
    const char* what;
    std::string head;
    std::string unit;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Flood: ", "a"},
      {"endless chunk extension", chunked + "1;", "a"},
      {"endless trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: ", "a"},
      // Each line fits the buffer; together they are framing far past the budget.
      {"extended chunk lines", chunked, "1;" + std::string(1000, 'e') + "\r\nx\r\n"},
      {"zero-padded chunk sizes", chunked, std::string(1000, '0') + "1\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    std::thread server;
    int port = hostileServer(server, c.head, c.unit, 64u << 20);
    HttpCall call;
    call.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    call.timeout = std::chrono::seconds(10);
    auto r = httpCall(call);
    server.join();
    ASSERT_FALSE(r) << c.what;
    // Refused on the limit, not at the deadline after reading all 64 MiB.
    EXPECT_EQ(r.error().find("timeout"), std::string::npos) << c.what << ": " << r.error();
  }
}

// A sanitizer's runtime needs descriptors of its own at any moment (its checks open pipes, its
// reports open files): with none left it fails by itself, whatever the code under test does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_SANITIZED 1
#endif
#endif

TEST(HttpClient, OutOfDescriptorsIsAFailedRequestNotAnException) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "a sanitizer runtime cannot run without descriptors";
#endif
  auto fake = startFake();
  ASSERT_FALSE(fake.base.empty());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  HttpCall call;
  call.url = fake.base + "/object";
  std::optional<Result<HttpReply>> r;
  EXPECT_NO_THROW(r.emplace(httpCall(call)));
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().rfind("Get \"" + call.url + "\": ", 0), 0u) << r->error();
  EXPECT_NE(r->error().find("Too many open files"), std::string::npos) << r->error();
  // And the next request, with descriptors to spare, goes through.
  auto again = httpCall(call);
  EXPECT_TRUE(again) << again.error();
}

TEST(HttpClient, ParsesAddresses) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, port, target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/health", true, "127.0.0.1", "8765", "/health"},
      {"https://host:9000/api?x=1#frag", true, "host", "9000", "/api?x=1"},
      {"http://example.com", true, "example.com", "80", "/"},
      {"https://example.com?q", true, "example.com", "443", "/?q"},
      {"http://[::1]:8765/health", true, "::1", "8765", "/health"},
      {"http://u:p@w@[::1]:8765/x", true, "::1", "8765", "/x"},  // user information is never the host
      {"http://[::1/", false, "", "", ""},
      {"http://HTTP://host/health", false, "", "", ""},
      {"http:/health", false, "", "", ""},
      {"http://my host:1/", false, "", "", ""},
      {"http://host:99999/", false, "", "", ""},
      {"ftp://host/", false, "", "", ""},
      {"http://:80/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    EXPECT_EQ(u.ok(), c.ok) << c.url << " " << (u ? "" : u.error());
    if (u) {
      EXPECT_EQ(u->host, c.host);
      EXPECT_EQ(u->port, c.port);
      EXPECT_EQ(u->target, c.target);
    } else {
      EXPECT_EQ(u.error().rfind("parse \"" + c.url + "\": ", 0), 0u) << u.error();
    }
  }
  auto refused = httpCall({"GET", "http://127.0.0.1:1/health", std::nullopt, std::chrono::milliseconds(1000), true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Get \"http://127.0.0.1:1/health\": ", 0), 0u) << refused.error();
}
