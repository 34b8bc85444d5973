// Port search and the serving limits (blocking queue, body budget).
#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "shell/httpclient.h"
#include "shell/serving.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(PortArithmetic, NeverOverflows) {
  EXPECT_FALSE(portSearch(INT64_MAX));
  EXPECT_FALSE(portSearch(INT64_MIN));
  EXPECT_FALSE(portSearch(-19));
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
  auto third = call();  // finds the queue full
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->status, 503);
  EXPECT_NE(third->body.find("\"ok\":false"), std::string::npos) << third->body;
  release.set_value();
  EXPECT_EQ(first.get()->status, 200);
  EXPECT_EQ(second.get()->status, 200);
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
  EXPECT_EQ(post(10000)->status, 200);

  // A stalled upload holds most of the budget: another body that does not fit is refused at once.
  net::io_context ioc;
  net::ip::tcp::socket stalled(ioc);
  stalled.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
  net::write(stalled, net::buffer(head + std::string(1000, ' ')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto refused = post(10000);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_EQ(post(100)->status, 200);  // a small one still fits

  // Once the stalled one is done, its share is free again.
  net::write(stalled, net::buffer(std::string(59000, ' ')));
  char buf[4096];
  std::size_t n = stalled.read_some(net::buffer(buf));
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(post(10000)->status, 200);
}

TEST(PortSearch, SkipsPortsOutsideTheRange) {
  auto l = portSearch(65530);
  if (l) EXPECT_GE(l->port, 65530);
  EXPECT_FALSE(portSearch(70000));
  EXPECT_EQ(uiAddress(8766), "http://127.0.0.1:8766/");
}
