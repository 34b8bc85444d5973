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

namespace {
// One JSON call on a throwaway agent, as the tests below make them.
Result<Json> call(const std::string& method, const std::string& url, ReplyUse use,
                  const std::optional<BasicLogin>& login = std::nullopt, BadStatus onBad = BadStatus::eof) {
  HttpAgent agent;
  JsonCall c;
  c.method = method;
  c.url = url;
  c.use = use;
  c.login = login;
  c.onBad = onBad;
  return httpJson(agent, c);
}
}  // namespace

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
    auto got = call("GET", fake.base + c.path, c.wantReply ? ReplyUse::decode : ReplyUse::statusOnly);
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
    auto got = call("GET", fake.base + path, ReplyUse::decode, std::nullopt, BadStatus::named);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), named) << path;
  }
  auto reply = call("POST", fake.base + "/object", ReplyUse::decode);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->stringMember("mode"), "server");
  auto bare = call("GET", fake.base + "/object", ReplyUse::statusOnly);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->isNull());
}

TEST(HttpJson, UnparsableAddressesFailWithTheBuildersText) {
  for (const std::string url : {"http://host:99999/health", "http://:80/x", "http://ho st/x"}) {
    auto got = call("GET", url, ReplyUse::statusOnly);
    ASSERT_FALSE(got) << url;
    EXPECT_NE(got.error().find(url), std::string::npos) << got.error();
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
  EXPECT_EQ(samplesOf(fresh, "vesk_client_reconnecting"), std::vector<std::string>{" 0"});
  EXPECT_TRUE(std::regex_match(samplesOf(fresh, "vesk_build_info").at(0), kBuildInfo)) << fresh;
  // No confirmation yet: no figure rather than a made-up one.
  EXPECT_EQ(fresh.find("vesk_client_last_heartbeat_age_seconds"), std::string::npos) << fresh;

  kernel.heartbeats += 3;
  kernel.heartbeatFailures += 1;
  auto ticket = kernel.beginConnect(ServerAddress{"http://127.0.0.1:1"}, false);
  ASSERT_TRUE(kernel.accepted(ticket, "m-1"));
  std::string later = text();
  EXPECT_EQ(samplesOf(later, "vesk_client_connected"), std::vector<std::string>{" 1"});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeats_total"), std::vector<std::string>{" 3"});
  EXPECT_EQ(samplesOf(later, "vesk_client_heartbeat_failures_total"), std::vector<std::string>{" 1"});
  auto age = samplesOf(later, "vesk_client_last_heartbeat_age_seconds");
  ASSERT_EQ(age.size(), 1u) << later;
  EXPECT_GE(std::stod(age[0]), 0.0);
  EXPECT_LT(std::stod(age[0]), 3600.0);
  EXPECT_EQ(later.find("# TYPE vesk_client_heartbeats_total counter\n") != std::string::npos, true);

  // Reconnecting is not connected, and the age keeps counting; a session given up has none.
  kernel.beatFailed(kernel.job(), "refused");
  std::string lost = text();
  EXPECT_EQ(samplesOf(lost, "vesk_client_connected"), std::vector<std::string>{" 0"});
  EXPECT_EQ(samplesOf(lost, "vesk_client_reconnecting"), std::vector<std::string>{" 1"});
  EXPECT_EQ(samplesOf(lost, "vesk_client_last_heartbeat_age_seconds").size(), 1u);
  kernel.closedByServer(kernel.job());
  std::string closed = text();
  EXPECT_EQ(samplesOf(closed, "vesk_client_connected"), std::vector<std::string>{" 0"});
  EXPECT_EQ(samplesOf(closed, "vesk_client_reconnecting"), std::vector<std::string>{" 0"});
  EXPECT_EQ(closed.find("vesk_client_last_heartbeat_age_seconds"), std::string::npos) << closed;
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

TEST(ClientMetrics, BeatsCountWhatWasSentAndWhatFailed) {
  KernelState kernel;
  ServerLink link(kernel);
  auto ticket = kernel.beginConnect(ServerAddress{"http://127.0.0.1:" + std::to_string(closedPort())}, false);
  ASSERT_TRUE(kernel.accepted(ticket, "metrics-test"));
  link.beat();
  EXPECT_EQ(kernel.heartbeats.load(), 1u);
  EXPECT_EQ(kernel.heartbeatFailures.load(), 1u);
  EXPECT_EQ(kernel.status(false).stringMember("state"), "reconnecting");
  // Without a session nothing is sent, so nothing is counted.
  link.disconnect();
  link.beat();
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
      // Every session's heartbeat and delete, recorded by its own path.
      router.handle("/api/presence/sessions/", [standIn](const Request& req, Response& res) {
        std::lock_guard<std::mutex> lock(standIn->mu);
        standIn->seen.push_back(req.method + " " + req.path + " " + req.body);
        standIn->authorizations.push_back(req.method + " " + req.path + " " + std::string(req.header("Authorization")));
        const bool beat = req.path.size() > 10 && req.path.substr(req.path.size() - 10) == "/heartbeat";
        res.body = beat ? standIn->heartbeatBody : "{\"ok\":true}";
      });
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

// The record connected to `base` with session `id`, its ring emptied of the connect's lines.
void holdSession(KernelState& kernel, const std::string& base, const std::string& id) {
  auto ticket = kernel.beginConnect(ServerAddress{base}, false);
  kernel.accepted(ticket, id);
}

std::vector<std::string> eventMessages(const KernelState& kernel) {
  std::vector<std::string> out;
  Json st = kernel.status(false);
  for (const auto& line : st.find("events")->items()) out.push_back(line.str().substr(9));
  return out;
}

std::vector<std::string> eventsAfterConnect(const KernelState& kernel) {
  auto all = eventMessages(kernel);
  return std::vector<std::string>(all.begin() + std::min<std::size_t>(2, all.size()), all.end());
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
      // Lost, not dropped: the session is kept and tried again.
      {"unknown, and the create fails", R"({"ok":false,"reason":"unknown"})", 500, "reconnecting", "心跳失败: EOF",
       {"heartbeat lost"}, {beat, create}},
      // The console closed it: given up, and not tried again.
      {"closed", R"({"ok":false,"reason":"closed"})", 200, "disconnected", kClosedByServer,
       {"session closed by the server"}, {beat}},
      {"plain ok false", R"({"ok":false})", 200, "disconnected", kClosedByServer, {"session closed by the server"},
       {beat}},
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
    ServerLink link(kernel, std::chrono::milliseconds(0));  // the create at once, not spread
    holdSession(kernel, server.base, "s-1");
    link.beat();
    Json st = kernel.status(false);
    EXPECT_EQ(st.stringMember("state"), c.state) << c.what;
    EXPECT_EQ(st.stringMember("session"), c.state == "disconnected" ? "" : "s-1") << c.what;
    EXPECT_EQ(st.stringMember("error"), c.error) << c.what;
    EXPECT_EQ(st.stringMember("next_try").empty(), c.state != "reconnecting") << c.what;
    EXPECT_EQ(eventsAfterConnect(kernel), c.events) << c.what;
    EXPECT_EQ(server.requests(), c.requests) << c.what;
    EXPECT_EQ(kernel.heartbeatFailures.load(), c.state == "reconnecting" ? 1u : 0u) << c.what;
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
  ServerLink link(kernel);
  holdSession(kernel, server.base, "old-1");
  // A failed connect since moved the address on, not the session.
  Json failed = link.connect("http://127.0.0.1:" + std::to_string(closedPort()));
  ASSERT_FALSE(failed.find("ok")->boolean());
  EXPECT_EQ(kernel.status(false).stringMember("session"), "old-1");
  Json reply = link.connect(server.base);
  ASSERT_TRUE(reply.find("ok")->boolean()) << encodeJson(reply);
  const std::string del = "DELETE /api/presence/sessions/old-1 ";
  for (int i = 0; i < 100; ++i) {
    auto seen = server.requests();
    if (std::find(seen.begin(), seen.end(), del) != seen.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto seen = server.requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), del), 1) << ::testing::PrintToString(seen);
  EXPECT_EQ(kernel.status(false).stringMember("session"), reply.stringMember("session"));
}

TEST(KernelConnect, RefusesAnAddressPast2KiBAndLogsOnlyACappedOne) {
  KernelState kernel;
  ServerLink link(kernel);
  const std::string tooLong = "127.0.0.1:1/" + std::string(kServerAddressLimit, 'a');
  Json refused = link.connect("  " + tooLong + "  ");
  EXPECT_FALSE(refused.find("ok")->boolean());
  EXPECT_EQ(refused.stringMember("error"), "服务器地址过长: 最多 2048 字节");
  Json st = kernel.status(false);
  EXPECT_EQ(st.stringMember("server"), kDefaultServer) << "nothing stored";
  EXPECT_EQ(st.stringMember("state"), "disconnected");
  EXPECT_TRUE(eventMessages(kernel).empty());

  // At the limit it is taken; its event line carries a capped, escaped copy.
  std::string atLimit = "127.0.0.1:1/x\nforged";
  atLimit += std::string(kServerAddressLimit - atLimit.size(), 'b');
  Json failed = link.connect(atLimit);
  EXPECT_FALSE(failed.find("ok")->boolean());
  EXPECT_EQ(kernel.status(false).stringMember("server"), "http://" + atLimit);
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
  auto sent = call("GET", fake.base + "/authorization", ReplyUse::decode, login);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->stringMember("authorization"), "Basic YWxpY2U6czNjcmV0");
  // User information left in the address itself is not a login: it is never sent.
  const std::string withUserInfo = "http://bob:pw@" + fake.base.substr(7) + "/authorization";
  auto plain = call("GET", withUserInfo, ReplyUse::decode);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->stringMember("authorization"), "");
  // Over plain http a login goes to this machine only; the refusal names the shown address.
  auto refused = call("GET", "http://alice:***@10.255.255.1:9/health", ReplyUse::decode, login);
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
  ServerLink link(kernel);
  const std::string hostPort = server.base.substr(std::string("http://").size());
  const std::string shown = "http://alice:***@" + hostPort;
  const std::string basic = "Basic " + std::string("YWxpY2U6cDQ1NXdvcmQ=");  // alice:p455word

  Json reply = link.connect("alice:p455word@" + hostPort + "/");
  ASSERT_TRUE(reply.find("ok")->boolean()) << encodeJson(reply);
  const std::string id = reply.stringMember("session");
  EXPECT_EQ(kernel.status(false).stringMember("server"), shown);
  // The page's shown form of the current address connects again with the password held.
  Json again = link.connect(" " + shown + " ");
  ASSERT_TRUE(again.find("ok")->boolean()) << encodeJson(again);
  // The heartbeat and the disconnect of a session held there carry the login too.
  link.beat();
  link.disconnect();
  const std::string session = "/api/presence/sessions/" + again.stringMember("session");
  const std::vector<std::string> want = {
      "GET /health " + basic,
      "POST /api/presence/sessions " + basic,
      "GET /health " + basic,
      "POST /api/presence/sessions " + basic,
      "POST " + session + "/heartbeat " + basic,
      "DELETE " + session + " " + basic,
  };
  auto logins = server.logins();
  // The replaced first session is deleted in the background, on its own connection.
  logins.erase(std::remove(logins.begin(), logins.end(), "DELETE /api/presence/sessions/" + id + " " + basic),
               logins.end());
  EXPECT_EQ(logins, want);
  const std::string everything = encodeJson(kernel.status(false));
  EXPECT_EQ(everything.find("p455word"), std::string::npos) << everything;
  EXPECT_NE(everything.find("connecting to " + shown), std::string::npos) << everything;

  // Another address typed with "***" is not the current one: "***" is then its password.
  KernelState fresh;
  ServerLink freshLink(fresh);
  Json other = freshLink.connect(shown);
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
    ServerLink link(kernel);
    Json reply = link.connect(c.typed);
    EXPECT_FALSE(reply.find("ok")->boolean()) << c.typed;
    EXPECT_EQ(reply.stringMember("error"), c.error) << c.typed;
    Json st = kernel.status(false);
    EXPECT_EQ(st.stringMember("state"), c.state) << c.typed;
    EXPECT_EQ(st.stringMember("server"), c.server) << c.typed;
    EXPECT_EQ(encodeJson(st).find("s3c"), std::string::npos) << encodeJson(st);
    EXPECT_FALSE(kernel.address().login) << "a refused password is not kept: " << c.typed;
  }
}

// After a server lost its table every client hears "unknown" within one beat: each creates again
// after its own random part of the spread, and not at all when the session was ended meanwhile.
TEST(Heartbeat, TheCreateAfterAnUnknownWaitsItsDrawAndIsDroppedWhenTheSessionEnds) {
  PresenceStandIn& server = PresenceStandIn::get();
  ASSERT_FALSE(server.base.empty());
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.heartbeatBody = R"({"ok":false,"reason":"unknown"})";
    server.createStatus = 200;
  }
  KernelState kernel([] { return 0.5; });
  ServerLink link(kernel, std::chrono::milliseconds(600));
  holdSession(kernel, server.base, "s-1");
  const auto started = std::chrono::steady_clock::now();
  link.beat();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requests().size(), 2u) << "the beat, then the create";
  EXPECT_EQ(eventsAfterConnect(kernel), std::vector<std::string>{"session re-created: s-1"});

  PresenceStandIn::get();  // forgets what it saw
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link.disconnect();
  });
  holdSession(kernel, server.base, "s-1");
  link.beat();
  ender.join();
  auto seen = server.requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.rfind("POST /api/presence/sessions ", 0) == 0; }), 0)
      << ::testing::PrintToString(seen);
}
