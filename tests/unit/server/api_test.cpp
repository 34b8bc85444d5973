// The server's routes without a network: methods, answers, the log ring, actions, report, metrics.
#include <gtest/gtest.h>

#include "cmd/server/actions.h"
#include "cmd/server/api.h"
#include "cmd/server/presence.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

TEST(ServerMetrics, RouteAnswersTheExpositionOnGetAndHead) {
  server::serverState state;
  Router router;
  server::registerAPI(router, state);
  server::createSession(state, {"a", "n", "k"});
  server::createSession(state, {"b", "n", "k"});
  server::createSession(state, {"c", "n", "k"});
  server::closeSession(state, "b");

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
  server::serverState state;
  Router router;
  server::registerAPI(router, state);
  std::vector<std::string> samples = samplesOf(serve(router, "GET", "/metrics").body, "vesk_host_disk_free_bytes");
  ASSERT_EQ(samples.size(), 1u);
  double reported = std::stod(samples[0]);
  double actual = static_cast<double>(std::filesystem::space(std::filesystem::current_path()).available);
  // Other programs write meanwhile; whole GiB would be up to 1024 MiB off.
  EXPECT_LT(std::fabs(reported - actual), 64.0 * 1024 * 1024) << reported << " vs " << actual;
}

TEST(ServerRing, KeepsTheNewest300) {
  serverState state;
  for (int i = 0; i < 300; ++i) state.log("m" + std::to_string(i));
  EXPECT_EQ(state.logLines().size(), 300u);
  EXPECT_EQ(state.logLines().front().substr(9), "m0");
  state.log("m300");
  auto lines = state.logLines();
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
  serverState state;
  Router router;
  registerAPI(router, state);
  createSession(state, {"live", "", ""});
  state.lines.clear();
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
      {"PATCH", "/api/presence/sessions/gone/heartbeat", "", 200, "{\"ok\":false}\n"},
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
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(9), "[ACTION] start_all -> not implemented");
  EXPECT_EQ(lines[1].substr(9), "[ACTION]  -> not implemented");
  EXPECT_EQ(lines[2].substr(9), "[PRESENCE] session  closed");
  EXPECT_EQ(state.sessions.count("live"), 1u);
}

TEST(ServerRoutes, ListIsAlwaysAnArray) {
  serverState state;
  Router router;
  registerAPI(router, state);
  EXPECT_EQ(call(router, "GET", "/api/presence/sessions").body, "{\"ok\":true,\"sessions\":[]}\n");
  EXPECT_EQ(call(router, "POST", "/api/server/logs").body, "{\"lines\":[],\"ok\":true}\n");
}

TEST(ServerRoutes, OnlyTheOsAndToolRoutesBlock) {
  serverState state;
  Router router;
  registerAPI(router, state);
  struct Case {
    const char* path;
    bool blocks;
  } cases[] = {
      {"/api/server/summary", true},       {"/api/server/gpus", true},
      {"/api/server/report", true},        {"/api/server/logs", false},
      {"/api/server/action", false},       {"/api/presence/sessions", false},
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
  serverState state;
  Json r = statusReport(state);
  EXPECT_EQ(keysOf(r).size(), 5u);
  std::string text = encodeJSON(r);
  size_t at = 0;
  for (const char* part : {R"({"generated_at":")", R"(","gpus":{"available":)", R"(},"host":{"arch":)",
                           R"(},"ok":true,"sessions":[]})"}) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << text;
    at = found;
  }
}
