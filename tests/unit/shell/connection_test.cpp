// A connection's HTTP behaviour, over the in-memory stream: the answer's head, HEAD, a handler
// that throws, the route's one decision per request, the answer observer, the blocking queue, the
// body budget and the peer check.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <thread>

#include "shell/answers.h"
#include "shell/serving/connection.h"
#include "shell/serving/memory_stream.h"

using namespace vesk;
using namespace vesk::serving;

namespace {

namespace net = boost::asio;
using boost::beast::test::stream;

// Connections to one serving context on an io_context the test runs by hand.
class MemoryServer {
 public:
  explicit MemoryServer(const Router& router, const ServeOptions& options = {})
      : ctx_(std::make_shared<ServingContext>(router, options)) {}

  // A new connection; the stream is the peer's end.
  stream& connect() {
    stream& peer = peers_.emplace_back(ioc_);
    stream server(ioc_);
    peer.connect(server);
    startConnection(std::move(server), ctx_);
    return peer;
  }

  void send(stream& peer, const std::string& bytes) { net::write(peer, net::buffer(bytes)); }

  // Runs the connections until the peer holds a whole answer (its length from Content-Length,
  // none to a HEAD request), and takes it from the peer's input. Blocking handlers answer from
  // the pool: it waits for them.
  std::string answer(stream& peer, bool toHead = false) {
    while (true) {
      ioc_.poll();
      ioc_.restart();
      std::string have = peer.str();
      std::size_t head = have.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t lenAt = have.find("Content-Length: ");
        std::size_t len = lenAt < head && !toHead ? std::stoul(have.substr(lenAt + 16)) : 0;
        if (have.size() >= head + 4 + len) {
          peer.buffer().consume(head + 4 + len);
          return have.substr(0, head + 4 + len);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs what is ready now, without waiting.
  void poll() {
    ioc_.poll();
    ioc_.restart();
  }

 private:
  net::io_context ioc_;
  std::list<stream> peers_;
  std::shared_ptr<ServingContext> ctx_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
// The head with its Date line taken out, which changes every second.
std::string headWithoutDate(const std::string& answer) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
  std::size_t at = head.find("Date: ");
  return at == std::string::npos ? head : head.erase(at, head.find("\r\n", at) + 2 - at);
}

Router echoRouter() {
  Router router;
  router.handle("/x", [](const Request& req, Response& res) {
    writeJson(res, Json::map({{"ok", true}, {"bytes", static_cast<long long>(req.body.size())}}));
  });
  router.handle("/throws", [](const Request&, Response&) { throw std::runtime_error("handler failed"); });
  return router;
}

}  // namespace

TEST(Connection, WritesTheHeadAsTheVersionAndKeepAliveAskFor) {
  Router router = echoRouter();
  MemoryServer server(router);
  struct Case {
    std::string request;
    std::string head;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\n\r\n"},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"},
      {"GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\n\r\n"},
      {"GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\nConnection: keep-alive\r\n\r\n"},
      // HEAD: the length of the body GET would have, and no body.
      {"HEAD /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\n\r\n"},
      {"GET /x?a=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\n\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 15\r\n\r\n"},
      {"GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    stream& peer = server.connect();
    server.send(peer, c.request);
    const bool head = c.request.rfind("HEAD ", 0) == 0;
    std::string answer = server.answer(peer, head);
    EXPECT_EQ(headWithoutDate(answer), c.head) << c.request;
    EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << c.request;
    if (head) {
      server.poll();
      EXPECT_EQ(peer.str(), "") << "no body follows the head";
    }
  }
}

TEST(Connection, AsksTheRouteToDecideOncePerRequestAndAnswersAsItDecided) {
  // The decision is made when the header is in and carries over to the answer, with a body read
  // in between or not, on the I/O thread or off it.
  std::atomic<int> decided{0};
  const std::thread::id ioThread = std::this_thread::get_id();
  Router router;
  router.handle(
      "/page", [](const Request&, Response& res) { writeJson(res, Json::map({{"ok", false}})); },
      [&decided, ioThread](const Request& req) {
        ++decided;
        return Router::Decision{req.rawQuery == "away" ? Blocking::Yes : Blocking::No,
                                [ioThread, query = req.rawQuery](const Request& r, Response& res) {
                                  writeJson(res, Json::map({{"query", query},
                                                            {"away", std::this_thread::get_id() != ioThread},
                                                            {"bytes", static_cast<long long>(r.body.size())}}));
                                }};
      });
  MemoryServer server(router);
  stream& peer = server.connect();
  const struct {
    std::string request;
    std::string body;
  } cases[] = {
      {"GET /page?here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "{\"away\":false,\"bytes\":0,\"query\":\"here\"}\n"},
      {"GET /page?away HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "{\"away\":true,\"bytes\":0,\"query\":\"away\"}\n"},
      {"POST /page?here HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc",
       "{\"away\":false,\"bytes\":3,\"query\":\"here\"}\n"},
      {"POST /page?away HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "{\"away\":true,\"bytes\":2,\"query\":\"away\"}\n"},
  };
  int asked = 0;
  for (const auto& c : cases) {
    server.send(peer, c.request);
    EXPECT_EQ(bodyOf(server.answer(peer)), c.body) << c.request;
    EXPECT_EQ(decided.load(), ++asked) << c.request;
  }
}

TEST(Connection, TellsTheObserverEveryAnswerItWrites) {
  Router router = echoRouter();
  auto seen = std::make_shared<std::vector<int>>();
  ServeOptions options;
  options.onAnswer = [seen](int status) { seen->push_back(status); };
  MemoryServer server(router, options);
  stream& peer = server.connect();
  for (const char* path : {"/x", "/none", "/x"}) {
    server.send(peer, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    server.answer(peer);
  }
  stream& refused = server.connect();
  server.send(refused, "GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  server.answer(refused);
  EXPECT_EQ(*seen, (std::vector<int>{200, 404, 200, 400}));  // a refusal is an answer too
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
        writeJson(res, Json::map({{"ok", true}}));
      },
      Blocking::Yes);
  ServeOptions options;
  options.blockingThreads = 1;
  options.blockingQueue = 1;
  MemoryServer server(router, options);
  const std::string get = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  stream& first = server.connect();  // takes the one worker
  server.send(first, get);
  while (started == 0) {
    server.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stream& second = server.connect();  // waits in the queue
  server.send(second, get);
  server.poll();
  stream& third = server.connect();  // finds the queue full
  server.send(third, get);
  std::string refused = server.answer(third);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(bodyOf(refused).find("\"ok\":false"), std::string::npos) << refused;
  release.set_value();
  EXPECT_EQ(statusLine(server.answer(first)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(server.answer(second)), "HTTP/1.1 200 OK");
}

TEST(ServingLimits, BodiesBeingReadShareOneBudget) {
  Router router = echoRouter();
  ServeOptions options;
  options.bodyBudget = 64 * 1024;
  MemoryServer server(router, options);
  auto post = [&server](std::size_t bytes) {
    stream& peer = server.connect();
    server.send(peer, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
                          std::string(bytes, ' '));
    return statusLine(server.answer(peer));
  };
  EXPECT_EQ(post(10000), "HTTP/1.1 200 OK");

  // A stalled upload holds most of the budget: another body that does not fit is refused at once.
  stream& stalled = server.connect();
  server.send(stalled, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n" + std::string(1000, ' '));
  server.poll();
  EXPECT_EQ(post(10000), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(post(100), "HTTP/1.1 200 OK");  // a small one still fits

  // Once the stalled one is done, its share is free again.
  server.send(stalled, std::string(59000, ' '));
  EXPECT_EQ(statusLine(server.answer(stalled)), "HTTP/1.1 200 OK");
  EXPECT_EQ(post(10000), "HTTP/1.1 200 OK");
}

TEST(ServingLimits, APeerTheProgramRefusesGets403OnEveryRequest) {
  Router router = echoRouter();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto admitted = std::make_shared<std::atomic<bool>>(true);
  ServeOptions options;
  options.admitPeer = [asked, admitted](const PeerAddress& peer) {
    ++*asked;
    return peer.remoteAddress == kMemoryPeer.remoteAddress && peer.remotePort == kMemoryPeer.remotePort &&
           peer.localPort == kMemoryPeer.localPort && admitted->load();
  };
  MemoryServer server(router, options);
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  stream& ours = server.connect();
  for (int i = 0; i < 2; ++i) {
    server.send(ours, get);
    EXPECT_EQ(statusLine(server.answer(ours)), "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(asked->load(), 1);  // once per connection
  admitted->store(false);
  stream& theirs = server.connect();
  server.send(theirs, get);
  std::string refused = server.answer(theirs);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(bodyOf(refused), "403 Forbidden\n");
  EXPECT_EQ(asked->load(), 2);
}
