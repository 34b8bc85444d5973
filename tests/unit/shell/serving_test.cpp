// The server over TCP: the port search, stop(), and the limits that need a real socket (idle
// connections, the connection cap, answers held by peers that do not read). A connection's HTTP
// behaviour is tested over the in-memory stream in connection_test.cpp.
#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "shell/answers.h"
#include "shell/serving.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(PortArithmetic, NeverOverflows) {
  EXPECT_FALSE(portSearch(INT64_MAX));
  EXPECT_FALSE(portSearch(INT64_MIN));
  EXPECT_FALSE(portSearch(-19));
}

TEST(PortSearch, SkipsPortsOutsideTheRange) {
  auto l = portSearch(65530);
  if (l) EXPECT_GE(l->port, 65530);
  EXPECT_FALSE(portSearch(70000));
  EXPECT_EQ(uiAddress(8766), "http://127.0.0.1:8766/");
}

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A server on a port of its own for one test, with the options given.
Result<LocalServer> startServer(const Router& router, ServeOptions options, int salt) {
  return serveLocal(router, 20000 + ((::getpid() + salt) % 20000), std::move(options));
}

tcp::socket connectTo(net::io_context& ioc, int port, int receiveBuffer = 0) {
  tcp::socket s(ioc);
  s.open(tcp::v4());
  // A small receive window keeps a large answer in the server's hands until it is read.
  if (receiveBuffer) s.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
  s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return s;
}

void sendGet(tcp::socket& s, const std::string& path) {
  net::write(s, net::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

// One answer's status line and body (its length from Content-Length).
std::pair<std::string, std::string> readAnswer(tcp::socket& s) {
  std::string data;
  char buf[16384];
  std::size_t head;
  while ((head = data.find("\r\n\r\n")) == std::string::npos) data.append(buf, s.read_some(net::buffer(buf)));
  std::size_t lenAt = data.find("Content-Length: ");
  std::size_t len = lenAt < head ? std::stoul(data.substr(lenAt + 16)) : 0;
  while (data.size() < head + 4 + len) data.append(buf, s.read_some(net::buffer(buf)));
  return {data.substr(0, data.find("\r\n")), data.substr(head + 4, len)};
}

// True when the server has closed the connection (an end of stream within the wait).
bool closedByServer(tcp::socket& s, int waitMs) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_PEEK) <= 0;
}

}  // namespace

TEST(ServingLimits, IdleConnectionsEndAndTheLongestIdleMakesRoom) {
  Router router;
  router.handle("/x", [](const Request&, Response& res) { writeJson(res, Json::map({{"ok", true}})); });
  ServeOptions options;
  options.idleTimeout = std::chrono::milliseconds(400);
  auto idle = startServer(router, options, 104729);
  ASSERT_TRUE(idle) << idle.error();
  const int idlePort = idle->port;
  net::io_context ioc;
  auto lone = connectTo(ioc, idlePort);
  sendGet(lone, "/x");
  EXPECT_EQ(readAnswer(lone).first, "HTTP/1.1 200 OK");
  EXPECT_FALSE(closedByServer(lone, 100));
  EXPECT_TRUE(closedByServer(lone, 3000));  // idle past its time: closed by the server

  options.idleTimeout = std::chrono::minutes(1);
  options.maxConnections = 3;
  auto capped = startServer(router, options, 1299709);
  ASSERT_TRUE(capped) << capped.error();
  const int port = capped->port;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connectTo(ioc, port));
    sendGet(held.back(), "/x");
    readAnswer(held.back());
  }
  sendGet(held[1], "/x");  // the second is used again: the first is now the longest idle
  readAnswer(held[1]);
  auto fourth = connectTo(ioc, port);
  sendGet(fourth, "/x");
  EXPECT_EQ(readAnswer(fourth).first, "HTTP/1.1 200 OK");
  EXPECT_TRUE(closedByServer(held[0], 3000));
  for (int i : {1, 2}) {
    EXPECT_FALSE(closedByServer(held[i], 200)) << i;
    sendGet(held[i], "/x");
    EXPECT_EQ(readAnswer(held[i]).first, "HTTP/1.1 200 OK") << i;
  }
}

TEST(ServingLimits, AWaitForARequestEndsAtItsOwnTimeHoweverTheConnectionWasUsedBefore) {
  Router router;
  router.handle("/x", [](const Request&, Response& res) { writeJson(res, Json::map({{"ok", true}})); });
  ServeOptions options;
  options.idleTimeout = std::chrono::milliseconds(300);
  auto server = startServer(router, options, 7919);
  ASSERT_TRUE(server) << server.error();
  net::io_context ioc;
  auto silent = connectTo(ioc, server->port);  // never sends: it has a header's time, not the idle time
  auto busy = connectTo(ioc, server->port);
  for (int i = 0; i < 12; ++i) {  // four idle times of steady use, a request every 100 ms
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sendGet(busy, "/x");
    ASSERT_EQ(readAnswer(busy).first, "HTTP/1.1 200 OK") << i;
  }
  EXPECT_FALSE(closedByServer(busy, 150));
  EXPECT_TRUE(closedByServer(busy, 3000));  // quiet since its last request: closed after its idle time
  EXPECT_FALSE(closedByServer(silent, 1000));
  EXPECT_TRUE(closedByServer(silent, 5000));  // closed once a header's 5 s have passed
}

TEST(ServingLimits, UnsentAnswersShareOneBudgetAndASharedCopyCountsOnce) {
  constexpr std::size_t kBig = 6u << 20;
  static const auto shared = std::make_shared<const std::string>(kBig, 's');
  Router router;
  router.handle("/own", [](const Request&, Response& res) {
    res.setHeader("Content-Type", "text/plain");
    res.body.assign(kBig, 'o');
  });
  router.handle("/shared", [](const Request&, Response& res) {
    res.setHeader("Content-Type", "text/plain");
    res.staticBody = *shared;
    res.bodyOwner = shared;
  });
  ServeOptions options;
  options.answerBudget = 2 * kBig + kBig / 2;
  auto local = startServer(router, options, 15485863);
  ASSERT_TRUE(local) << local.error();
  const int port = local->port;
  net::io_context ioc;
  // Readers that never read one shared copy hold it once between them.
  std::vector<tcp::socket> sharing;
  for (int i = 0; i < 5; ++i) {
    sharing.push_back(connectTo(ioc, port, 4096));
    sendGet(sharing.back(), "/shared");
  }
  // The rest of the budget takes one copy of their own; a second does not fit.
  auto stalled = connectTo(ioc, port, 4096);
  sendGet(stalled, "/own");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto refused = connectTo(ioc, port);
  sendGet(refused, "/own");
  auto [status, body] = readAnswer(refused);
  EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(body.find("\"ok\":false"), std::string::npos) << body;
  // Once the readers take their answers, their share is free again.
  for (auto& s : sharing) {
    auto [st, b] = readAnswer(s);
    EXPECT_EQ(st, "HTTP/1.1 200 OK");
    EXPECT_EQ(b.size(), kBig);
  }
  EXPECT_EQ(readAnswer(stalled).second.size(), kBig);
  sendGet(refused, "/own");
  EXPECT_EQ(readAnswer(refused).first, "HTTP/1.1 200 OK");
}

TEST(Server, StopClosesEveryConnectionAndWaitsForTheHandlersUnderWay) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  Router router;
  router.handle("/x", [](const Request&, Response& res) { writeJson(res, Json::map({{"ok", true}})); });
  router.handle(
      "/slow",
      [&](const Request&, Response& res) {
        ++started;
        released.wait();
        writeJson(res, Json::map({{"ok", true}}));
        ++finished;
      },
      Blocking::Yes);
  auto local = startServer(router, {}, 49979687);
  ASSERT_TRUE(local) << local.error();
  const int port = local->port;
  net::io_context ioc;
  auto idle = connectTo(ioc, port);
  sendGet(idle, "/x");
  EXPECT_EQ(readAnswer(idle).first, "HTTP/1.1 200 OK");
  auto waiting = connectTo(ioc, port);
  sendGet(waiting, "/slow");
  while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto stopping = std::async(std::launch::async, [&local] {
    local->server.stop();
    return local->server.wait();
  });
  EXPECT_TRUE(closedByServer(idle, 3000));
  EXPECT_TRUE(closedByServer(waiting, 3000));  // its answer is dropped
  release.set_value();
  EXPECT_EQ(stopping.get(), "accept loop ended");
  EXPECT_EQ(finished.load(), 1);  // stop() returned only after the handler had
  tcp::socket late(ioc);
  boost::system::error_code refused;
  late.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, refused);
  EXPECT_TRUE(refused) << "the listener is closed";
}

TEST(Server, AnAcceptFailureForGoodIsToldAndEndsTheServer) {
  Router router;
  auto listener = portSearch(20000 + ((::getpid() + 7321) % 20000));
  ASSERT_TRUE(listener) << listener.error();
  std::promise<std::string> told;
  ServeOptions options;
  options.onEnded = [&told](const std::string& why) { told.set_value(why); };
  auto server = serve(*listener, router, options);
  ASSERT_TRUE(server) << server.error();
  // A listening socket shut down for reading fails every accept from then on.
  ::shutdown(static_cast<int>(listener->fd), SHUT_RDWR);
  auto why = told.get_future();
  ASSERT_EQ(why.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string reason = why.get();
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "accept loop ended");
  EXPECT_EQ(server->wait(), reason);
}
