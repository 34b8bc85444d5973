#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "shell/answers.h"
#include "shell/request.h"
#include "shell/router.h"
#include "shell/serving.h"
#include "shell/httpclient.h"
#include "shell/json.h"

using namespace vesk;

TEST(HttpClientLimits, BadPortsAreErrorsNotCrashes) {
  for (const char* url : {"http://[::1]:abc/health", "http://[::1]:/health", "http://[::1]x/", "http://h:1x/",
                          "http://h:999999999999999999999/", "http://[::1]:70000/"}) {
    std::string err;
    EXPECT_FALSE(parseURL(url, &err)) << url;
    EXPECT_NE(err.find("invalid port"), std::string::npos) << url << ": " << err;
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
  HttpReply r = httpCall(call);
  server.join();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

TEST(PortArithmetic, NeverOverflows) {
  EXPECT_FALSE(portSearch(INT64_MAX));
  EXPECT_FALSE(portSearch(INT64_MIN));
  EXPECT_FALSE(portSearch(-19));
}

TEST(JsonReaderScale, ManyKeysKeepTheLastOfEach) {
  std::string body = "{";
  const int n = 100000;
  for (int i = 0; i < n; ++i) body += "\"k" + std::to_string(i % 50000) + "\":" + std::to_string(i) + ",";
  body += "\"action\":\"x\"}";
  auto r = decodeFirstJSON(body);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.members().size(), 50001u);
  const Json* k7 = r.value.find("k7");
  ASSERT_TRUE(k7);
  EXPECT_EQ(k7->integer(), 50007);
  EXPECT_EQ(r.value.stringMember("action"), "x");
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
    HttpReply r = httpCall(call);
    server.join();
    EXPECT_FALSE(r.ok) << c.what;
    // Refused on the limit, not at the deadline after reading all 64 MiB.
    EXPECT_EQ(r.error.find("timeout"), std::string::npos) << c.what << ": " << r.error;
  }
}

TEST(ServingLimits, ABlockingRouteAnswers503WhenItsQueueIsFull) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  Router router;
  router.handle(
      "/slow",
      [&](const Request&, Response& res) {
        ++started;
        released.wait();
        writeJSON(res, Json::map({{"ok", true}}));
      },
      Blocking::Yes);
  auto listener = portSearch(20000 + (::getpid() % 20000));
  ASSERT_TRUE(listener);
  ServeOptions options;
  options.blockingThreads = 1;
  options.blockingQueue = 1;
  std::thread([l = *listener, &router, options] { serve(l, router, options); }).detach();
  std::string url = "http://127.0.0.1:" + std::to_string(listener->port) + "/slow";
  auto call = [url] {
    HttpCall c;
    c.url = url;
    c.timeout = std::chrono::seconds(20);
    return httpCall(c);
  };
  auto first = std::async(std::launch::async, call);  // takes the one worker
  while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = std::async(std::launch::async, call);  // waits in the queue
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpReply third = call();  // finds the queue full
  EXPECT_TRUE(third.ok) << third.error;
  EXPECT_EQ(third.status, 503);
  EXPECT_NE(third.body.find("\"ok\":false"), std::string::npos) << third.body;
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
}

TEST(ServingLimits, BodiesBeingReadShareOneBudget) {
  namespace net = boost::asio;
  Router router;
  router.handle("/echo", [](const Request& req, Response& res) {
    writeJSON(res, Json::map({{"ok", true}, {"bytes", static_cast<long long>(req.body.size())}}));
  });
  auto listener = portSearch(20000 + ((::getpid() + 7919) % 20000));
  ASSERT_TRUE(listener);
  ServeOptions options;
  options.bodyBudget = 64 * 1024;
  std::thread([l = *listener, &router, options] { serve(l, router, options); }).detach();
  const int port = listener->port;
  auto post = [port](std::size_t bytes) {
    HttpCall c;
    c.method = "POST";
    c.url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    c.body = std::string(bytes, ' ');
    return httpCall(c);
  };
  EXPECT_EQ(post(10000).status, 200);

  // A stalled upload holds most of the budget: another body that does not fit is refused at once.
  net::io_context ioc;
  net::ip::tcp::socket stalled(ioc);
  stalled.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
  net::write(stalled, net::buffer(head + std::string(1000, ' ')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpReply refused = post(10000);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(post(100).status, 200);  // a small one still fits

  // Once the stalled one is done, its share is free again.
  net::write(stalled, net::buffer(std::string(59000, ' ')));
  char buf[4096];
  std::size_t n = stalled.read_some(net::buffer(buf));
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(post(10000).status, 200);
}
