// The client's link to a server: addresses, JSON calls, the kernel routes, its metrics.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "cmd/client/server_link.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

TEST(NormalizeServer, TurnsTypedTextIntoABaseAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "http://127.0.0.1:8765"},
      {"   \t\n", "http://127.0.0.1:8765"},
      {"\xE3\x80\x80", "http://127.0.0.1:8765"},  // an ideographic space alone
      {"10.0.0.5:8765/", "http://10.0.0.5:8765"},
      {"https://host:9000///", "https://host:9000"},
      {"HTTP://host", "http://HTTP://host"},
      {"/", "http:"},
      {"  http://a b/path/ ", "http://a b/path"},
      {"\xC2\xA0host:1\xE3\x80\x80", "http://host:1"},
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalizeServer(typed), want) << "typed: " << typed;
}

TEST(HttpJSON, SucceedsOnlyOn2xxWithAnObjectOrNull) {
  FakeServer fake = startFake();
  ASSERT_FALSE(fake.base.empty());
  struct Case {
    std::string path;
    bool wantReply;
    bool ok;
    std::string error;  // exact, or a prefix when it ends in '*'
  };
  const Case cases[] = {
      {"/object", true, true, ""},
      {"/null", true, true, ""},
      {"/created", true, true, ""},
      {"/empty", true, false, "EOF"},
      {"/array", true, false, "json: cannot unmarshal array*"},
      {"/string", true, false, "json: cannot unmarshal string*"},
      {"/broken", true, false, "unexpected EOF"},
      {"/missing", true, false, "EOF"},
      {"/failing", true, false, "EOF"},
      {"/failing", false, false, "EOF"},
      {"/redirect", false, false, "EOF"},
      {"/empty", false, true, ""},
      {"/array", false, true, ""},
  };
  for (const auto& c : cases) {
    auto got = httpJSON("GET", fake.base + c.path, nullptr, c.wantReply ? replyUse::decode : replyUse::statusOnly);
    EXPECT_EQ(got.ok(), c.ok) << c.path << ": " << (got ? "" : got.error());
    if (c.ok || got) continue;
    if (c.error.back() == '*')
      EXPECT_EQ(got.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.path;
    else
      EXPECT_EQ(got.error(), c.error) << c.path;
  }
  auto reply = httpJSON("POST", fake.base + "/object", nullptr, replyUse::decode);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->stringMember("mode"), "server");
  auto bare = httpJSON("GET", fake.base + "/object", nullptr, replyUse::statusOnly);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->isNull());
}

TEST(HttpJSON, UnparsableAddressesFailWithTheBuildersText) {
  for (const std::string url : {"http://host:99999/health", "http://:80/x", "http://ho st/x"}) {
    auto got = httpJSON("GET", url, nullptr, replyUse::statusOnly);
    ASSERT_FALSE(got) << url;
    EXPECT_NE(got.error().find(url), std::string::npos) << got.error();
  }
}

TEST(KernelRoutes, WrongMethodsAnswer405WithOkFalse) {
  Router router;
  registerKernel(router);
  for (const std::string path : {"/api/client/connect", "/api/client/disconnect", "/api/client/clean"})
    for (const std::string method : {"GET", "post", "PUT", "HEAD"}) {
      Request req{method, path, path, "", {}, ""};
      Response res;
      router.serve(req, res);
      EXPECT_EQ(res.status, 405) << method << " " << path;
      EXPECT_EQ(res.body, "{\"ok\":false}\n") << method << " " << path;
    }
  for (const std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    Request req{method, "/api/client/status", "/api/client/status", "", {}, ""};
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, 200) << method;
  }
}

TEST(ClientMetrics, ConnectionHeartbeatsAndTheAgeOfTheLastConfirmation) {
  using client::kernel;
  auto text = [] {
    MetricsWriter w;
    client::writeClientMetrics(w);
    return w.text();
  };
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "disconnected";
    kernel.confirmedAt.reset();
  }
  std::string fresh = text();
  EXPECT_EQ(samplesOf(fresh, "vesk_client_connected"), std::vector<std::string>{" 0"});
  EXPECT_TRUE(std::regex_match(samplesOf(fresh, "vesk_build_info").at(0), kBuildInfo)) << fresh;
  // No confirmation yet: no figure rather than a made-up one.
  EXPECT_EQ(fresh.find("vesk_client_last_heartbeat_age_seconds"), std::string::npos) << fresh;

  const auto sent = kernel.heartbeats.load(), failed = kernel.heartbeatFailures.load();
  kernel.heartbeats += 3;
  kernel.heartbeatFailures += 1;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "connected";
    kernel.confirmedAt = std::chrono::steady_clock::now() - std::chrono::seconds(42);
  }
  std::string later = text();
  EXPECT_EQ(samplesOf(later, "vesk_client_connected"), std::vector<std::string>{" 1"});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeats_total"), std::vector<std::string>{" " + std::to_string(sent + 3)});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeat_failures_total"),
            std::vector<std::string>{" " + std::to_string(failed + 1)});
  auto age = samplesOf(later, "vesk_client_last_heartbeat_age_seconds");
  ASSERT_EQ(age.size(), 1u) << later;
  EXPECT_GE(std::stod(age[0]), 42.0);
  EXPECT_LT(std::stod(age[0]), 42.0 + 3600);
  EXPECT_EQ(later.find("# TYPE vesk_client_heartbeats_total counter\n") != std::string::npos, true);
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "disconnected";
    kernel.confirmedAt.reset();
  }
}

// A port that refused connections a moment ago: bound, read back and closed again.
static int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientMetrics, HeartbeatTicksCountWhatWasSentAndWhatFailed) {
  using client::kernel;
  const auto sent = kernel.heartbeats.load(), failed = kernel.heartbeatFailures.load();
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = "connected";
    kernel.session = "metrics-test";
    kernel.serverURL = "http://127.0.0.1:" + std::to_string(closedPort());
  }
  client::heartbeatTick();
  EXPECT_EQ(kernel.heartbeats.load(), sent + 1);
  EXPECT_EQ(kernel.heartbeatFailures.load(), failed + 1);
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    EXPECT_EQ(kernel.state, "disconnected");
  }
  // Without a session nothing is sent, so nothing is counted.
  client::heartbeatTick();
  EXPECT_EQ(kernel.heartbeats.load(), sent + 1);
  EXPECT_EQ(kernel.heartbeatFailures.load(), failed + 1);
  client::kernelClean();
  std::lock_guard<std::mutex> lock(kernel.mu);
  kernel.serverURL = client::kDefaultServer;
}
