// The server's routes without a network: methods, answers, the log ring, actions, report, metrics.
#include <gtest/gtest.h>

#include <map>

#include "cmd/server/actions.h"
#include "cmd/server/routes.h"
#include "shell/answers.h"
#include "tests/unit/fixtures.h"
#include "tests/unit/server/server_rig.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;
using namespace vesk::server::rig;

TEST(ServerMetrics, RouteAnswersTheExpositionOnGetAndHead) {
  ServerRig s;
  Presence& presence = s.parts.presence;
  Router& router = s.router;
  (void)presence.create({"a", "n", "k"});
  (void)presence.create({"b", "n", "k"});
  (void)presence.create({"c", "n", "k"});
  presence.close("b");

  Response res = serve(router, "GET", "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), kMetricsContentType);
  EXPECT_EQ(samplesOf(res.body, "vesk_presence_sessions"), std::vector<std::string>{" 2"});
  EXPECT_TRUE(std::regex_match(samplesOf(res.body, "vesk_build_info").at(0), kBuildInfo)) << res.body;
  for (const char* name : {"vesk_host_memory_total_bytes", "vesk_host_memory_used_bytes", "vesk_host_disk_free_bytes",
                           "vesk_host_uptime_seconds", "vesk_host_cpus", "vesk_gpu_available",
                           "process_resident_memory_bytes", "process_cpu_seconds_total", "process_start_time_seconds",
                           "process_open_fds"})
    EXPECT_EQ(samplesOf(res.body, name).size(), 1u) << name << "\n" << res.body;
  EXPECT_EQ(serve(router, "HEAD", "/metrics").status, 200);
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Response refused = serve(router, method, "/metrics");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "{\"ok\":false}\n") << method;
  }
}

TEST(ServerMetrics, DiskFreeIsInBytesNotWholeGiB) {
  ServerRig s;
  std::vector<std::string> samples = samplesOf(serve(s.router, "GET", "/metrics").body, "vesk_host_disk_free_bytes");
  ASSERT_EQ(samples.size(), 1u);
  double reported = std::stod(samples[0]);
  double actual = static_cast<double>(std::filesystem::space(std::filesystem::current_path()).available);
  // Other programs write meanwhile; whole GiB would be up to 1024 MiB off.
  EXPECT_LT(std::fabs(reported - actual), 64.0 * 1024 * 1024) << reported << " vs " << actual;
}

TEST(ServerRing, KeepsTheNewest300) {
  LogRing ring;
  for (int i = 0; i < 300; ++i) ring.add("m" + std::to_string(i));
  EXPECT_EQ(ringLines(ring).size(), 300u);
  EXPECT_EQ(ringLines(ring).front().substr(9), "m0");
  ring.add("m300");
  auto lines = ringLines(ring);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front().substr(9), "m1");
  EXPECT_EQ(lines.back().substr(9), "m300");
  const std::regex form(R"(\d\d:\d\d:\d\d m\d+)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, form)) << l;
}

TEST(ServerActions, ReadActionName) {
  EXPECT_EQ(readActionName(R"({"action":"start_all"})"), "start_all");
  EXPECT_EQ(readActionName(R"({"action":1})"), "");
  EXPECT_EQ(readActionName(""), "");
  EXPECT_EQ(readActionName("[1]"), "");
}

TEST(ServerRoutes, MethodsAndAnswers) {
  ServerRig s;
  Router& router = s.router;
  ASSERT_TRUE(s.parts.presence.create({"live", "", ""}));
  const std::size_t before = ringLines(s.parts.log).size();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;  // exact body, or "" to check the status only
  } cases[] = {
      {"GET", "/api/presence/sessions/live", "", 405, "{\"ok\":false}\n"},
      {"POST", "/api/presence/sessions/live", "", 405, "{\"ok\":false}\n"},
      {"PUT", "/api/presence/sessions", "", 405, "{\"ok\":false}\n"},
      {"DELETE", "/api/presence/sessions", "", 405, "{\"ok\":false}\n"},
      {"HEAD", "/api/presence/sessions", "", 405, "{\"ok\":false}\n"},
      {"get", "/api/presence/sessions", "", 405, "{\"ok\":false}\n"},
      {"GET", "/api/server/action", "", 405, "{\"ok\":false}\n"},
      {"GET", "/api/presence/sessions/live/heartbeat", "", 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/presence/sessions/live/heartbeat", "", 200, "{\"ok\":true}\n"},
      {"PATCH", "/api/presence/sessions/gone/heartbeat", "", 200, "{\"ok\":false,\"reason\":\"unknown\"}\n"},
      {"POST", "/api/server/action", "{\"action\":\"start_all\"}", 200,
       "{\"action\":\"start_all\",\"ok\":false,\"result\":\"not_implemented\"}\n"},
      {"POST", "/api/server/action", "", 200, "{\"action\":\"\",\"ok\":false,\"result\":\"not_implemented\"}\n"},
      {"DELETE", "/api/presence/sessions/", "", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    Answer a = call(router, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
  }
  // Only the action and the close wrote lines; the session survived its DELETE heartbeat.
  auto lines = ringMessages(s.parts.log);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(lines, (std::vector<std::string>{"[ACTION] start_all -> not implemented", "[ACTION]  -> not implemented",
                                             "[PRESENCE] session  closed"}));
  EXPECT_TRUE(holds(s.parts.presence, "live"));
}

TEST(ServerRoutes, ListIsAlwaysAnArray) {
  ServerRig s;
  Router& router = s.router;
  EXPECT_EQ(call(router, "GET", "/api/presence/sessions").body, "{\"ok\":true,\"sessions\":[]}\n");
  EXPECT_EQ(call(router, "POST", "/api/server/logs").body, "{\"lines\":[],\"ok\":true}\n");
}

TEST(ServerRoutes, WaitingAndHeavyRoutesBlock) {
  ServerRig s;
  Router& router = s.router;
  struct Case {
    const char* path;
    bool blocks;
  } cases[] = {
      {"/api/server/summary", true},       {"/api/server/gpus", true},
      {"/api/server/report", true},        {"/api/server/logs", true},
      {"/api/server/action", false},       {"/api/presence/sessions", true},
      {"/api/presence/sessions/x/heartbeat", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    EXPECT_EQ(router.blocks(req), c.blocks) << c.path;
  }
}

TEST(ServerReport, FiveKeys) {
  ServerRig s;
  Router& router = s.router;
  std::string text = call(router, "GET", "/api/server/report").body;
  auto r = decodeFirstJson(text);
  ASSERT_TRUE(r.ok()) << text;
  EXPECT_EQ(keysOf(*r).size(), 5u);
  size_t at = 0;
  for (const char* part : {R"({"generated_at":")", R"(","gpus":{"available":)", R"(},"host":{"arch":)",
                           R"(},"ok":true,"sessions":[]})"}) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << text;
    at = found;
  }
}

TEST(ServerRing, BoundedInBytesPerLineAndInAll) {
  struct Case {
    const char* what;
    std::string message;
    std::size_t lines;      // after 300 such messages
    std::size_t lineBytes;  // of each line
  } cases[] = {
      {"short", "m", 300, 10},
      {"at the line cap", std::string(kRingLineBytes - 9, 'x'), kRingBytes / kRingLineBytes, kRingLineBytes},
      {"past it", std::string(65000, 'x'), kRingBytes / kRingLineBytes, kRingLineBytes},
      // Cut before a character, never inside one: the stamp, 1011 bytes of text, then the mark.
      {"multi-byte", std::string(1011, 'x') + "\xe6\x9c\xba\xe6\x9c\xba", kRingBytes / 1023, 1023},
  };
  for (const auto& c : cases) {
    LogRing ring;
    for (int i = 0; i < 300; ++i) ring.add(c.message);
    ring.add("newest");
    auto lines = ringLines(ring);
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(lines[i].size(), c.lineBytes) << c.what;
      total += lines[i].size();
    }
    total += lines.back().size();
    EXPECT_LE(total, kRingBytes) << c.what;
    EXPECT_EQ(lines.back().substr(9), "newest") << c.what;
    EXPECT_GE(lines.size(), std::min<std::size_t>(c.lines, 300)) << c.what;
    EXPECT_LE(lines.size(), 300u) << c.what;
    if (c.message.size() + 9 > kRingLineBytes) EXPECT_TRUE(lines.front().ends_with("\xE2\x80\xA6")) << c.what;
  }
}

TEST(ServerRing, CallerTextCannotForgeALine) {
  struct Case {
    const char* what;
    std::string method, path, body;
    std::string line;  // the message the ring gets
  } cases[] = {
      {"action with a line break", "POST", "/api/server/action", R"({"action":"x\n00:00:00 [ACTION] forged"})",
       "[ACTION] x\\x0a00:00:00 [ACTION] forged -> not implemented"},
      {"action with U+2028", "POST", "/api/server/action", R"({"action":"a\u2028b"})",
       "[ACTION] a\\u2028b -> not implemented"},
      {"close of an id with a line break", "DELETE", "/api/presence/sessions/a%0Ab", "",
       "[PRESENCE] session a\\x0ab closed"},
      {"create of such an id", "POST", "/api/presence/sessions", R"({"id":"a\rb"})",
       "[PRESENCE] session a\\x0db refused: id not allowed"},
  };
  for (const auto& c : cases) {
    ServerRig s;
    Request req;
    req.method = c.method;
    req.path = c.path;
    if (c.path.find("%0A") != std::string::npos) req.path = "/api/presence/sessions/a\nb";  // decoded
    req.target = c.path;
    req.body = c.body;
    Response res;
    s.router.serve(req, res);
    EXPECT_EQ(ringMessages(s.parts.log), std::vector<std::string>{c.line}) << c.what;
  }
  // The ring escapes whatever it is handed, even text a caller did not pass through loggedValue.
  LogRing ring;
  ring.add("[PRESENCE] session a\nb\xC2\x85" "c");
  EXPECT_EQ(ringMessages(ring), std::vector<std::string>{"[PRESENCE] session a\\x0ab\\u0085c"});
  // 300 actions of 65,000 bytes each: what was 19.5 MB stays a few hundred bytes a line.
  ServerRig s;
  const std::string huge = R"({"action":")" + std::string(65000, 'a') + R"("})";
  for (int i = 0; i < 300; ++i) ASSERT_EQ(call(s.router, "POST", "/api/server/action", huge).status, 200);
  auto lines = ringLines(s.parts.log);
  ASSERT_EQ(lines.size(), 300u);
  for (const auto& l : lines) ASSERT_LT(l.size(), 300u);
  EXPECT_LT(call(s.router, "GET", "/api/server/logs").body.size(), 100u * 1024);
}

TEST(ServerLogs, OneSharedAnswerPerVersionOfTheRing) {
  ServerRig s;
  Router& router = s.router;
  LogRing& ring = s.parts.log;
  // Messages a line's text keeps as they are, invalid UTF-8 included.
  std::vector<std::string> messages = {"first <line> & \"quoted\"", "caf\xc3\xa9 \xff"};
  for (const auto& m : messages) ring.add(m);
  // The writer's bytes for the same lines: each "hh:mm:ss " (as the answer stamped it), then its message.
  auto expected = [&] {
    Json lines = Json::array();
    const auto stamped = ringLines(ring);
    for (std::size_t i = 0; i < stamped.size(); ++i) lines.push(stamped[i].substr(0, 9) + messages.at(i));
    Response res;
    writeJson(res, Json::map({{"lines", lines}, {"ok", true}}));
    return res.body;
  };
  Response a = serve(router, "GET", "/api/server/logs");
  Response b = serve(router, "POST", "/api/server/logs");
  EXPECT_TRUE(a.body.empty());
  EXPECT_EQ(a.staticBody, expected());
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  // Both answers are the one shared copy.
  EXPECT_EQ(a.bodyOwner, b.bodyOwner);
  EXPECT_EQ(a.staticBody.data(), b.staticBody.data());
  messages.push_back("third");
  ring.add("third");
  Response c = serve(router, "GET", "/api/server/logs");
  EXPECT_NE(c.bodyOwner, a.bodyOwner);
  EXPECT_EQ(c.staticBody, expected());
  EXPECT_NE(a.staticBody, c.staticBody);  // the answer being sent is kept as it was
}

TEST(ServerReport, SameBytesAsTheWriterAndSharedWhileUnchanged) {
  // Each build of the report reads the GPUs once: the tool's runs count the builds.
  auto builds = std::make_shared<std::atomic<int>>(0);
  ServerRig s({}, noGpus(builds));
  Router& router = s.router;
  std::map<std::string, SessionInfo> made;
  for (CreateFields f : {CreateFields{"a", "<name> & \"q\"", "k\x01"}, CreateFields{"b", "caf\xc3\xa9", ""}})
    made[f.id] = s.parts.presence.create(f).value();
  Response first = serve(router, "GET", "/api/server/report");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.body.empty());
  const std::string text(first.staticBody);
  // The tree the report was once built as, with the parts this answer shows (no GPUs here, so the
  // GPU object reads back exactly; the sessions in the answer's order).
  auto parsed = decodeFirstJson(text);
  ASSERT_TRUE(parsed.ok()) << text;
  Json sessions = Json::array();
  for (const auto& rec : parsed->find("sessions")->items()) sessions.push(sessionJson(made.at(rec.stringMember("id"))));
  Json want = Json::map({{"generated_at", parsed->stringMember("generated_at")}, {"ok", true}});
  want.set("gpus", *parsed->find("gpus"));
  want.set("host", *parsed->find("host"));
  want.set("sessions", std::move(sessions));
  Response expected;
  writeJson(expected, want);
  EXPECT_EQ(text, expected.body);
  EXPECT_EQ(parsed->find("sessions")->items().size(), 2u);
  EXPECT_EQ(encodeJson(*parsed->find("gpus")), R"({"available":false,"gpus":[],"ok":true})");

  // Unchanged table within the same second: the same answer, not a new build.
  const int before = *builds;
  Response again = serve(router, "GET", "/api/server/report");
  if (parsed->stringMember("generated_at") == decodeFirstJson(again.staticBody)->stringMember("generated_at")) {
    EXPECT_EQ(again.bodyOwner, first.bodyOwner);
    EXPECT_EQ(*builds, before);
  }
  // A change of the table makes a new one at once.
  ASSERT_EQ(s.parts.presence.heartbeat("a"), HeartbeatResult::renewed);
  s.parts.presence.close("b");
  Response changed = serve(router, "GET", "/api/server/report");
  EXPECT_NE(changed.bodyOwner, first.bodyOwner);
  EXPECT_EQ(decodeFirstJson(changed.staticBody)->find("sessions")->items().size(), 1u);
  EXPECT_EQ(std::string(first.staticBody), text);  // the earlier answer, still held, is unchanged
}

TEST(ServerReport, ConcurrentRequestsShareOneBuild) {
  auto builds = std::make_shared<std::atomic<int>>(0);
  ServerRig s({}, noGpus(builds));
  Router& router = s.router;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(s.parts.presence.create({"s" + std::to_string(i), "n", "k"}));
  const int before = *builds;
  std::vector<std::thread> threads;
  std::vector<Response> answers(8);
  for (auto& a : answers) threads.emplace_back([&router, &a] { a = serve(router, "GET", "/api/server/report"); });
  for (auto& t : threads) t.join();
  // One build for all, or two when the clock passed a whole second meanwhile.
  EXPECT_LE(*builds - before, 2);
  for (const auto& a : answers) EXPECT_EQ(decodeFirstJson(a.staticBody)->find("sessions")->items().size(), 2000u);
}
