// The client's link to a server: addresses, JSON calls, the kernel routes, its metrics, the
// heartbeat's re-create, replaced sessions and the address cap. Each test has its own record, as
// the client's main has its own.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

#include "cmd/client/server_link.h"
#include "shell/os/program.h"
#include "shell/text.h"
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

TEST(HttpJson, SucceedsOnlyOn2xxWithAnObjectOrNull) {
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
    auto got = httpJson("GET", fake.base + c.path, nullptr, c.wantReply ? ReplyUse::decode : ReplyUse::statusOnly);
    EXPECT_EQ(got.ok(), c.ok) << c.path << ": " << (got ? "" : got.error());
    if (c.ok || got) continue;
    if (c.error.back() == '*')
      EXPECT_EQ(got.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << c.path;
    else
      EXPECT_EQ(got.error(), c.error) << c.path;
  }
  // Named instead of "EOF" where the caller asks (the health probe).
  for (const auto& [path, named] : {std::pair<std::string, std::string>{"/missing", "404 Not Found"},
                                    {"/failing", "500 Internal Server Error"},
                                    {"/redirect", "302 Found"}}) {
    auto got = httpJson("GET", fake.base + path, nullptr, ReplyUse::decode, std::nullopt, BadStatus::named);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), named) << path;
  }
  auto reply = httpJson("POST", fake.base + "/object", nullptr, ReplyUse::decode);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->stringMember("mode"), "server");
  auto bare = httpJson("GET", fake.base + "/object", nullptr, ReplyUse::statusOnly);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->isNull());
}

TEST(HttpJson, UnparsableAddressesFailWithTheBuildersText) {
  for (const std::string url : {"http://host:99999/health", "http://:80/x", "http://ho st/x"}) {
    auto got = httpJson("GET", url, nullptr, ReplyUse::statusOnly);
    ASSERT_FALSE(got) << url;
    EXPECT_NE(got.error().find(url), std::string::npos) << got.error();
  }
}

TEST(KernelRoutes, WrongMethodsAnswer405WithOkFalse) {
  KernelState kernel;
  Router router;
  registerKernel(router, kernel, [] { return false; });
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
  KernelState kernel;
  auto text = [&kernel] {
    MetricsWriter w;
    writeClientMetrics(w, kernel);
    return w.text();
  };
  std::string fresh = text();
  EXPECT_EQ(samplesOf(fresh, "vesk_client_connected"), std::vector<std::string>{" 0"});
  EXPECT_TRUE(std::regex_match(samplesOf(fresh, "vesk_build_info").at(0), kBuildInfo)) << fresh;
  // No confirmation yet: no figure rather than a made-up one.
  EXPECT_EQ(fresh.find("vesk_client_last_heartbeat_age_seconds"), std::string::npos) << fresh;

  kernel.heartbeats += 3;
  kernel.heartbeatFailures += 1;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = ConnectionState::connected;
    kernel.confirmedAt = std::chrono::steady_clock::now() - std::chrono::seconds(42);
  }
  std::string later = text();
  EXPECT_EQ(samplesOf(later, "vesk_client_connected"), std::vector<std::string>{" 1"});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeats_total"), std::vector<std::string>{" 3"});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeat_failures_total"), std::vector<std::string>{" 1"});
  auto age = samplesOf(later, "vesk_client_last_heartbeat_age_seconds");
  ASSERT_EQ(age.size(), 1u) << later;
  EXPECT_GE(std::stod(age[0]), 42.0);
  EXPECT_LT(std::stod(age[0]), 42.0 + 3600);
  EXPECT_EQ(later.find("# TYPE vesk_client_heartbeats_total counter\n") != std::string::npos, true);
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
  KernelState kernel;
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = ConnectionState::connected;
    kernel.session = "metrics-test";
    kernel.serverURL = "http://127.0.0.1:" + std::to_string(closedPort());
  }
  heartbeatTick(kernel);
  EXPECT_EQ(kernel.heartbeats.load(), 1u);
  EXPECT_EQ(kernel.heartbeatFailures.load(), 1u);
  {
    std::lock_guard<std::mutex> lock(kernel.mu);
    EXPECT_EQ(kernel.state, ConnectionState::disconnected);
  }
  // Without a session nothing is sent, so nothing is counted.
  heartbeatTick(kernel);
  EXPECT_EQ(kernel.heartbeats.load(), 1u);
  EXPECT_EQ(kernel.heartbeatFailures.load(), 1u);
}

namespace {
// A stand-in presence server whose answers a test sets: health, create, the heartbeat of
// "s-1", and the sessions "old-1" and "s-1" to delete. It records what reached it.
struct PresenceStandIn {
  std::mutex mu;
  std::string heartbeatBody = "{\"ok\":true}";
  int createStatus = 200;
  std::vector<std::string> seen;  // "METHOD path body"
  std::vector<std::string> authorizations;  // "METHOD path Authorization"
  std::string base;

  static PresenceStandIn& get() {
    static PresenceStandIn* s = [] {
      auto* standIn = new PresenceStandIn;
      // Lives until the end of the program, past the server below (statics end in reverse order).
      static Router router;
      auto answer = [standIn](std::string path, std::function<void(Response&)> fill) {
        standIn->seen.reserve(64);
        return [standIn, path, fill](const Request& req, Response& res) {
          std::lock_guard<std::mutex> lock(standIn->mu);
          standIn->seen.push_back(req.method + " " + path + " " + req.body);
          standIn->authorizations.push_back(req.method + " " + path + " " + std::string(req.header("Authorization")));
          fill(res);
        };
      };
      router.handle("/health", answer("/health", [](Response& res) { res.body = "{\"mode\":\"server\"}"; }));
      router.handle("/api/presence/sessions", answer("/api/presence/sessions", [standIn](Response& res) {
                       res.status = standIn->createStatus;
                       res.body = "{\"ok\":true}";
                     }));
      router.handle("/api/presence/sessions/s-1/heartbeat",
                     answer("/api/presence/sessions/s-1/heartbeat",
                            [standIn](Response& res) { res.body = standIn->heartbeatBody; }));
      for (std::string id : {"old-1", "s-1"})
        router.handle("/api/presence/sessions/" + id,
                       answer("/api/presence/sessions/" + id, [](Response& res) { res.body = "{\"ok\":true}"; }));
      // Serves for the rest of the test program, and is stopped as it ends.
      static Result<LocalServer> local = serveLocal(router, 30000 + static_cast<int>(std::random_device{}() % 20000));
      if (local) standIn->base = local->base();
      return standIn;
    }();
    std::lock_guard<std::mutex> lock(s->mu);
    s->seen.clear();
    s->authorizations.clear();
    return *s;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  std::vector<std::string> logins() {
    std::lock_guard<std::mutex> lock(mu);
    return authorizations;
  }
};

void holdSession(KernelState& kernel, const std::string& base, const std::string& id) {
  std::lock_guard<std::mutex> lock(kernel.mu);
  kernel.state = ConnectionState::connected;
  kernel.serverURL = base;
  kernel.session = id;
  kernel.sessionServer = base;
}

std::vector<std::string> eventMessages(const KernelState& kernel) {
  std::vector<std::string> out;
  Json st = kernelStatus(kernel, false);
  for (const auto& line : st.find("events")->items()) out.push_back(line.str().substr(9));
  return out;
}
}  // namespace

TEST(Heartbeat, ASessionTheServerNoLongerHoldsIsCreatedAgain) {
  PresenceStandIn& server = PresenceStandIn::get();
  ASSERT_FALSE(server.base.empty());
  const std::string create = "POST /api/presence/sessions {\"id\":\"s-1\",\"kind\":\"vesk-client\",\"name\":" +
                             encodeJson(Json(os::hostName())) + "}";
  const std::string beat = "POST /api/presence/sessions/s-1/heartbeat ";
  struct Case {
    std::string what, heartbeatBody;
    int createStatus;
    std::string state, error;
    std::vector<std::string> events, requests;
  };
  const Case cases[] = {
      {"unknown: created again", R"({"ok":false,"reason":"unknown"})", 200, "connected", "",
       {"session re-created: s-1"}, {beat, create}},
      {"unknown, and the create fails", R"({"ok":false,"reason":"unknown"})", 500, "disconnected", "心跳失败: EOF",
       {"heartbeat lost"}, {beat, create}},
      // The console disconnected it: counted as a live heartbeat, as ever.
      {"plain ok false", R"({"ok":false})", 200, "connected", "", {}, {beat}},
      {"another reason", R"({"ok":false,"reason":"gone"})", 200, "connected", "", {}, {beat}},
      {"no body", "", 200, "connected", "", {}, {beat}},
      {"not JSON", "<html>", 200, "connected", "", {}, {beat}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(server.mu);
      server.heartbeatBody = c.heartbeatBody;
      server.createStatus = c.createStatus;
      server.seen.clear();
    }
    KernelState kernel;
    holdSession(kernel, server.base, "s-1");
    heartbeatTick(kernel);
    Json st = kernelStatus(kernel, false);
    EXPECT_EQ(st.stringMember("state"), c.state) << c.what;
    EXPECT_EQ(st.stringMember("session"), c.state == "connected" ? "s-1" : "") << c.what;
    EXPECT_EQ(st.stringMember("error"), c.error) << c.what;
    EXPECT_EQ(eventMessages(kernel), c.events) << c.what;
    EXPECT_EQ(server.requests(), c.requests) << c.what;
    EXPECT_EQ(kernel.heartbeatFailures.load(), c.error.empty() ? 0u : 1u) << c.what;
    if (c.state == "connected") EXPECT_NE(st.stringMember("last_seen"), "") << c.what;
  }
}

TEST(KernelConnect, ANewSessionEndsTheOneItReplaces) {
  PresenceStandIn& server = PresenceStandIn::get();
  ASSERT_FALSE(server.base.empty());
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.createStatus = 200;
  }
  KernelState kernel;
  holdSession(kernel, server.base, "old-1");
  {
    // A failed connect since moved the address on, not the session.
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.state = ConnectionState::error;
    kernel.serverURL = "http://127.0.0.1:1";
  }
  Json reply = kernelConnect(kernel, server.base);
  ASSERT_TRUE(reply.find("ok")->boolean()) << encodeJson(reply);
  const std::string del = "DELETE /api/presence/sessions/old-1 ";
  for (int i = 0; i < 100; ++i) {
    auto seen = server.requests();
    if (std::find(seen.begin(), seen.end(), del) != seen.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto seen = server.requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), del), 1) << ::testing::PrintToString(seen);
  EXPECT_EQ(kernelStatus(kernel, false).stringMember("session"), reply.stringMember("session"));
}

TEST(KernelConnect, RefusesAnAddressPast2KiBAndLogsOnlyACappedOne) {
  KernelState kernel;
  const std::string tooLong = "127.0.0.1:1/" + std::string(kServerAddressLimit, 'a');
  Json refused = kernelConnect(kernel, "  " + tooLong + "  ");
  EXPECT_FALSE(refused.find("ok")->boolean());
  EXPECT_EQ(refused.stringMember("error"), "服务器地址过长: 最多 2048 字节");
  Json st = kernelStatus(kernel, false);
  EXPECT_EQ(st.stringMember("server"), kDefaultServer) << "nothing stored";
  EXPECT_EQ(st.stringMember("state"), "disconnected");
  EXPECT_TRUE(eventMessages(kernel).empty());

  // At the limit it is taken; its event line carries a capped, escaped copy.
  std::string atLimit = "127.0.0.1:1/x\nforged";
  atLimit += std::string(kServerAddressLimit - atLimit.size(), 'b');
  Json failed = kernelConnect(kernel, atLimit);
  EXPECT_FALSE(failed.find("ok")->boolean());
  EXPECT_EQ(kernelStatus(kernel, false).stringMember("server"), "http://" + atLimit);
  auto events = eventMessages(kernel);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("connecting to http://127.0.0.1:1/x\\x0aforged", 0), 0u) << events[0];
  EXPECT_LE(events[0].size(), std::string("connecting to ").size() + kLoggedValueBytes);
  EXPECT_EQ(events[0].find('\n'), std::string::npos);
}

TEST(HttpJson, SendsALoginOnlyWhereItIsGivenAndNeverOverPlainHttpToAnotherMachine) {
  FakeServer fake = startFake();
  ASSERT_FALSE(fake.base.empty());
  const BasicLogin login{"alice", "s3cret"};
  auto sent = httpJson("GET", fake.base + "/authorization", nullptr, ReplyUse::decode, login);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->stringMember("authorization"), "Basic YWxpY2U6czNjcmV0");
  // User information left in the address itself is not a login: it is never sent.
  const std::string withUserInfo = "http://bob:pw@" + fake.base.substr(7) + "/authorization";
  auto plain = httpJson("GET", withUserInfo, nullptr, ReplyUse::decode);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->stringMember("authorization"), "");
  // Over plain http a login goes to this machine only; the refusal names the shown address.
  auto refused = httpJson("GET", "http://alice:***@10.255.255.1:9/health", nullptr, ReplyUse::decode, login);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Get \"http://alice:***@10.255.255.1:9/health\": a password is sent over plain http only to this machine");
}

TEST(KernelConnect, ALoginInTheAddressGoesWithEveryRequestAndIsNeverShown) {
  PresenceStandIn& server = PresenceStandIn::get();
  ASSERT_FALSE(server.base.empty());
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.createStatus = 200;
    server.heartbeatBody = "{\"ok\":true}";
  }
  KernelState kernel;
  const std::string hostPort = server.base.substr(std::string("http://").size());
  const std::string shown = "http://alice:***@" + hostPort;
  const std::string basic = "Basic " + std::string("YWxpY2U6cDQ1NXdvcmQ=");  // alice:p455word

  Json reply = kernelConnect(kernel, "alice:p455word@" + hostPort + "/");
  ASSERT_TRUE(reply.find("ok")->boolean()) << encodeJson(reply);
  const std::string id = reply.stringMember("session");
  EXPECT_EQ(kernelStatus(kernel, false).stringMember("server"), shown);
  // The page's shown form of the current address connects again with the password held.
  Json again = kernelConnect(kernel, " " + shown + " ");
  ASSERT_TRUE(again.find("ok")->boolean()) << encodeJson(again);
  {
    // The heartbeat and the disconnect of a session held there carry the login too.
    std::lock_guard<std::mutex> lock(kernel.mu);
    kernel.session = "s-1";
  }
  heartbeatTick(kernel);
  kernelDisconnect(kernel);
  const std::vector<std::string> want = {
      "GET /health " + basic,
      "POST /api/presence/sessions " + basic,
      "GET /health " + basic,
      "POST /api/presence/sessions " + basic,
      "POST /api/presence/sessions/s-1/heartbeat " + basic,
      "DELETE /api/presence/sessions/s-1 " + basic,
  };
  EXPECT_EQ(server.logins(), want);
  const std::string everything = encodeJson(kernelStatus(kernel, false));
  EXPECT_EQ(everything.find("p455word"), std::string::npos) << everything;
  EXPECT_NE(everything.find("connecting to " + shown), std::string::npos) << everything;

  // Another address typed with "***" is not the current one: "***" is then its password.
  KernelState fresh;
  Json other = kernelConnect(fresh, shown);
  ASSERT_TRUE(other.find("ok")->boolean()) << encodeJson(other);
  EXPECT_EQ(server.logins().back(), "POST /api/presence/sessions Basic YWxpY2U6Kioq");  // alice:***
}

TEST(KernelConnect, RefusesAPasswordOverPlainHttpToAnotherMachineAndMalformedLogins) {
  struct Case {
    std::string typed, error, state, server;
  };
  const Case cases[] = {
      {"http://alice:s3cret@10.255.255.1:8765", kPasswordInClear, "error", "http://alice:***@10.255.255.1:8765"},
      {"alice:s3cret@vesk.example.com", kPasswordInClear, "error", "http://alice:***@vesk.example.com"},
      {"http://alice:s3c/ret@10.255.255.1", "服务器地址无效: 主机名之后不能有 @ (密码中的 / ? # @ 请写成 %2F %3F %23 %40)",
       "disconnected", kDefaultServer},
  };
  for (const auto& c : cases) {
    KernelState kernel;
    Json reply = kernelConnect(kernel, c.typed);
    EXPECT_FALSE(reply.find("ok")->boolean()) << c.typed;
    EXPECT_EQ(reply.stringMember("error"), c.error) << c.typed;
    Json st = kernelStatus(kernel, false);
    EXPECT_EQ(st.stringMember("state"), c.state) << c.typed;
    EXPECT_EQ(st.stringMember("server"), c.server) << c.typed;
    EXPECT_EQ(encodeJson(st).find("s3c"), std::string::npos) << encodeJson(st);
    std::lock_guard<std::mutex> lock(kernel.mu);
    EXPECT_FALSE(kernel.login) << "a refused password is not kept: " << c.typed;
  }
}
