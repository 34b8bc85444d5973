#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio.hpp>

#include "shell/http.h"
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
