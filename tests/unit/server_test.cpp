// The server's logic without a network: ids, body and path reading, the log ring, the routes'
// method handling, the table's bounds, the host arithmetic, the nvidia-smi parsing, the same
// answer from NVIDIA's management library and the sharing of one tool run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/actions.h"
#include "cmd/server/api.h"
#include "cmd/server/gpu.h"
#include "cmd/server/host.h"
#include "cmd/server/hostinfo.h"
#include "cmd/server/nvml.h"
#include "cmd/server/presence.h"
#include "cmd/server/state.h"
#include "shell/text.h"

using namespace vesk;
using namespace vesk::server;

namespace {

std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.members()) keys.push_back(m.first);
  return keys;
}

struct Answer {
  int status;
  std::string body;
};

Answer call(const Router& router, std::string method, std::string path, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  req.body = std::move(body);
  Response res;
  router.serve(req, res);
  return {res.status, res.body.empty() ? std::string(res.staticBody) : res.body};
}

}  // namespace

TEST(ServerIds, Base36) {
  struct Case {
    std::uint64_t v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {35, "z"},
      {36, "10"},
      {1700000000123456789ULL, "cwyvpeni7w9h"},
      {std::numeric_limits<std::uint64_t>::max(), "3w5e11264sgsf"},
  };
  for (const auto& c : cases) EXPECT_EQ(base36(c.v), c.want) << c.v;
}

TEST(ServerIds, GeneratedIdIsTwelveBase36Digits) {
  EXPECT_TRUE(std::regex_match(generatedId(), std::regex("[0-9a-z]{12}")));
}

TEST(ServerText, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  a b \r", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space and ideographic space
      {"\xE2\x80\x83y\xC2\x85", "y"},      // em space and next-line
      {"\xC0\xA0z", "\xC0\xA0z"},          // an overlong blank is not white space
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(ServerPresence, ReadCreateBody) {
  struct Case {
    const char* body;
    const char* id;
    const char* name;
    const char* kind;
  } cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"{", "", "", ""},
      {"not json", "", "", ""},
      {"[\"id\"]", "", "", ""},
      {"\"text\"", "", "", ""},
      {"{\"id\":\"a\",\"name\":\"n\",\"kind\":\"k\"}", "a", "n", "k"},
      {"{\"id\":\" a \",\"name\":\" n \",\"kind\":\"\"}", " a ", " n ", ""},
      {"{\"id\":\"a\",\"name\":5,\"kind\":\"k\"}", "a", "", "k"},
      {"{\"id\":null,\"name\":{\"x\":1},\"kind\":[\"k\"]}", "", "", ""},
      {"{\"ID\":\"a\",\"Kind\":\"k\"}", "", "", ""},
      {"{\"id\":\"a\",\"id\":\"b\"}", "b", "", ""},
      {"{\"id\":\"a\",\"id\":7}", "", "", ""},
      {"{\"id\":\"first\"} {\"id\":\"second\"}", "first", "", ""},
      {"{\"id\":\"x\"} trailing garbage", "x", "", ""},
      {"{\"id\":\"x\",\"extra\":1}", "x", "", ""},
  };
  for (const auto& c : cases) {
    createFields f = readCreateBody(c.body);
    EXPECT_EQ(f.id, c.id) << c.body;
    EXPECT_EQ(f.name, c.name) << c.body;
    EXPECT_EQ(f.kind, c.kind) << c.body;
  }
}

TEST(ServerPresence, SplitSessionPath) {
  struct Case {
    const char* path;
    bool heartbeat;
    const char* id;
  } cases[] = {
      {"/api/presence/sessions/abc/heartbeat", true, "abc"},
      {"/api/presence/sessions/abc/heartbeat/", true, "abc"},
      {"/api/presence/sessions/a/b/heartbeat", true, "a/b"},
      {"/api/presence/sessions/abc", false, "abc"},
      {"/api/presence/sessions/abc/", false, "abc"},
      {"/api/presence/sessions/", false, ""},
      {"/api/presence/sessions/heartbeat", false, "heartbeat"},
      {"/api/presence/sessions/abc/HEARTBEAT", false, "abc/HEARTBEAT"},
      {"/api/presence/sessions/abc/heartbeats", false, "abc/heartbeats"},
      {"/api/presence/sessions/a b/c", false, "a b/c"},
  };
  for (const auto& c : cases) {
    sessionPath p = splitSessionPath(c.path);
    EXPECT_EQ(p.heartbeat, c.heartbeat) << c.path;
    EXPECT_EQ(p.id, c.id) << c.path;
  }
}

TEST(ServerPresence, CreateTrimsOrGeneratesAndReplaces) {
  serverState state;
  EXPECT_EQ(createSession(state, {" \t ", "n", "k"}).session.ID.size(), 12u);
  sessionInfo a = createSession(state, {"  a  ", " n ", " k "}).session;
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.Name, " n ");
  EXPECT_EQ(a.Kind, " k ");
  EXPECT_EQ(a.CreatedAt, a.LastSeen);
  createSession(state, {"a", "second", ""});
  EXPECT_EQ(state.sessionList().size(), 2u);
  EXPECT_EQ(state.sessions.at("a").Name, "second");
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(9), "[PRESENCE] session a accepted");
}

TEST(ServerPresence, CreateRefusesFieldsOverTheirBound) {
  const std::string at(kMaxSessionIdBytes, 'i'), over(kMaxSessionIdBytes + 1, 'o');
  struct Case {
    createFields fields;
    int status;  // 200: stored
    const char* error;
  } cases[] = {
      {{at, std::string(kMaxSessionNameBytes, 'n'), std::string(kMaxSessionKindBytes, 'k')}, 200, ""},
      {{"  " + at + "\t", "n", "k"}, 200, ""},  // blanks around the id do not count
      {{over, "n", "k"}, 413, "session id is longer than 256 bytes"},
      {{"x", std::string(kMaxSessionNameBytes + 1, 'n'), "k"}, 413, "session name is longer than 256 bytes"},
      {{"x", "n", std::string(kMaxSessionKindBytes + 1, 'k')}, 413, "session kind is longer than 256 bytes"},
      {{"", "n", std::string(60000, 'k')}, 413, "session kind is longer than 256 bytes"},
      // What the client sends.
      {{"client-20250301-140509", "workstation.example.org", "vesk-client"}, 200, ""},
  };
  for (const auto& c : cases) {
    serverState state;
    Router router;
    registerAPI(router, state);
    Json body = Json::map({{"id", c.fields.id}, {"name", c.fields.name}, {"kind", c.fields.kind}});
    Answer a = call(router, "POST", "/api/presence/sessions", encodeJSON(body));
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(state.sessions.size(), c.status == 200 ? 1u : 0u) << c.error;
    auto lines = state.logLines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.status == 200) {
      EXPECT_EQ(state.version, 1u);
      EXPECT_TRUE(lines[0].ends_with(" accepted"));
      continue;
    }
    EXPECT_EQ(a.body, encodeJSON(Json::map({{"ok", false}, {"error", c.error}})) + "\n");
    EXPECT_EQ(state.version, 0u);
    // The refusal is logged without the oversized value.
    EXPECT_LT(lines[0].size(), 80u) << lines[0];
    EXPECT_EQ(lines[0].find("accepted"), std::string::npos);
  }
}

TEST(ServerPresence, FullTableTakesOnlyKnownIds) {
  serverState state;
  Router router;
  registerAPI(router, state);
  createSession(state, {"kept", "first", ""});
  for (std::size_t i = 1; i < kMaxSessions; ++i) state.sessions.emplace("s" + std::to_string(i), sessionInfo{});
  ASSERT_EQ(state.sessions.size(), kMaxSessions);
  state.lines.clear();
  const std::uint64_t version = state.version;
  for (const char* id : {"new", ""}) {
    createResult r = createSession(state, {id, "n", "k"});
    EXPECT_FALSE(r.ok) << id;
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error, "session table is full (250000 sessions)");
  }
  Answer refused = call(router, "POST", "/api/presence/sessions", R"({"id":"another"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"session table is full (250000 sessions)\",\"ok\":false}\n");
  EXPECT_EQ(state.version, version);
  EXPECT_EQ(state.sessions.count("new") + state.sessions.count("another"), 0u);
  // A record already in the table is still renewed and replaced.
  EXPECT_EQ(call(router, "POST", "/api/presence/sessions/kept/heartbeat").body, "{\"ok\":true}\n");
  createResult again = createSession(state, {" kept ", "second", "k"});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(state.sessions.at("kept").Name, "second");
  EXPECT_EQ(state.sessions.size(), kMaxSessions);
  // Closing one makes room for a new id.
  closeSession(state, "s1");
  EXPECT_TRUE(createSession(state, {"new", "", ""}).ok);
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(9), "[PRESENCE] session new refused: table full");
  EXPECT_EQ(lines[3].substr(9), "[PRESENCE] session kept accepted");
}

TEST(ServerPresence, HeartbeatAndClose) {
  serverState state;
  createSession(state, {"s1", "", ""});
  EXPECT_TRUE(heartbeatSession(state, "s1"));
  EXPECT_FALSE(heartbeatSession(state, "s2"));
  closeSession(state, "s1");
  closeSession(state, "never");
  EXPECT_FALSE(heartbeatSession(state, "s1"));
  EXPECT_TRUE(state.sessions.empty());
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(9), "[PRESENCE] session s1 closed");
  EXPECT_EQ(lines[2].substr(9), "[PRESENCE] session never closed");
}

TEST(ServerPresence, SessionRecordKeepsFieldOrder) {
  sessionInfo s{"i", "n", "k", "c", "l"};
  EXPECT_EQ(encodeJSON(sessionJson(s)),
            R"({"id":"i","name":"n","kind":"k","created_at":"c","last_seen":"l"})");
}

TEST(ServerPresence, ListAnswerMatchesTheWriter) {
  serverState state;
  Router router;
  registerAPI(router, state);
  createSession(state, {"a<b>&\"q\"", "na\xffme\xe2\x80\xa8", "\\k\n"});
  createSession(state, {"second", "", ""});
  {
    auto& second = state.sessions.at("second");  // as if created long ago
    second.LastSeen = "before";
    refreshWire(second);
  }
  ASSERT_TRUE(heartbeatSession(state, "second"));  // its piece must be made again
  Json want = Json::array();
  for (const auto& s : state.sessionList()) want.push(sessionJson(s));
  Response expected;
  writeJSON(expected, Json::map({{"sessions", want}, {"ok", true}}));
  Answer got = call(router, "GET", "/api/presence/sessions");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, expected.body);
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

TEST(ServerHost, MemoryUsedPct) {
  struct Case {
    std::uint64_t total, avail, want;
  } cases[] = {{16303, 8000, 50}, {0, 0, 0}, {0, 5, 0}, {100, 100, 0}, {100, 0, 100}, {3, 1, 66}};
  for (const auto& c : cases) EXPECT_EQ(memoryUsedPct(c.total, c.avail), c.want) << c.total << " " << c.avail;
}

TEST(ServerHost, SummaryKeysAndTruncation) {
  hostFigures f;
  f.hostname = "box";
  f.diskPath = "/srv";
  f.totalPhys = (16303ULL << 20) + 1048575;  // fractions of a MiB are dropped before the percentage
  f.availPhys = (8000ULL << 20) + 1048575;
  f.diskFreeGb = 1;
  f.uptimeMs = 59999;
  f.cpus = 4;
  Json s = hostSummaryOf(f, "2025-03-01T14:05:09+08:00");
  std::string want = std::string(R"({"arch":")") + archName() +
                     R"(","cpus":4,"disk_free_gb":1,"disk_path":"/srv","hostname":"box","memory_avail_mb":8000,)"
                     R"("memory_total_mb":16303,"memory_used_pct":50,"ok":true,"os":")" +
                     osName() + R"(","time":"2025-03-01T14:05:09+08:00","uptime_sec":59})";
  EXPECT_EQ(encodeJSON(s), want);

  Json empty = hostSummaryOf(hostFigures{}, "t");
  EXPECT_EQ(keysOf(empty).size(), 12u);
  EXPECT_NE(encodeJSON(empty).find(R"("memory_avail_mb":0,"memory_total_mb":0,"memory_used_pct":0)"),
            std::string::npos);
}

TEST(ServerGpu, ParseLenientInt) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"1.5", 0},
      {"[N/A]", 0},
      {"12a", 0},
      {"1_000", 0},
      {"0x10", 0},
      {" 1", 0},
      {"9223372036854775807", max},
      {"9223372036854775808", max},
      {"99999999999999999999999", max},
      {"-9223372036854775808", min},
      {"-9223372036854775809", min},
      {"-99999999999999999999999", min},
      {"99999999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLenientInt(c.in), c.want) << c.in;
}

TEST(ServerGpu, ParseOutput) {
  auto row = [](std::int64_t i, std::string n, std::int64_t m, std::int64_t u, std::int64_t ut, std::int64_t t) {
    return encodeJSON(gpuJson(gpuInfo{i, std::move(n), m, u, ut, t, "ONLINE"}));
  };
  struct Case {
    const char* name;
    const char* out;
    std::vector<std::string> rows;
  } cases[] = {
      {"two CRLF lines", "0, GPU A, 32768, 1024, 17, 45\r\n1, GPU B, 16384, 0, 0, 31\r\n",
       {row(0, "GPU A", 32768, 1024, 17, 45), row(1, "GPU B", 16384, 0, 0, 31)}},
      {"empty", "", {}},
      {"blank only", " \r\n\n  \n", {}},
      {"blank lines around and between", "\n\n0, A, 1, 2, 3, 4\n\n   \n1, B, 5, 6, 7, 8\n\n",
       {row(0, "A", 1, 2, 3, 4), row(1, "B", 5, 6, 7, 8)}},
      {"non-numeric util", "0, A, 100, 50, [N/A], 40", {row(0, "A", 100, 50, 0, 40)}},
      {"five fields skipped", "0, A, 1, 2, 3\n1, B, 1, 2, 3, 4", {row(1, "B", 1, 2, 3, 4)}},
      {"seven fields", "0, A, 1, 2, 3, 4, extra", {row(0, "A", 1, 2, 3, 4)}},
      {"comma in the name", "0, NVIDIA A100, PCIe, 40960, 0, 5, 30", {row(0, "NVIDIA A100", 0, 40960, 0, 5)}},
      {"signs", "+1, S, -5, +6, -0, +7", {row(1, "S", -5, 6, 0, 7)}},
      {"past int64", "0, X, 99999999999999999999, -99999999999999999999, 1, 2",
       {row(0, "X", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1, 2)}},
      {"name kept inside", "0,  Tesla  T4 ,1,2,3,4", {row(0, "Tesla  T4", 1, 2, 3, 4)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& g : parseGpuOutput(c.out)) got.push_back(encodeJSON(gpuJson(g)));
    EXPECT_EQ(got, c.rows) << c.name;
  }
}

TEST(ServerGpu, SummaryOfARun) {
  auto run = [](bool started, bool timedOut, bool readFailed, int exitCode, std::string out) {
    os::RunResult r;
    r.started = started;
    r.timedOut = timedOut;
    r.readFailed = readFailed;
    r.exitCode = exitCode;
    r.out = std::move(out);
    return encodeJSON(gpuSummaryOf(r));
  };
  const std::string none = R"({"available":false,"gpus":[],"ok":true})";
  const std::string line = "0, A, 1, 2, 3, 4\n";
  EXPECT_EQ(run(false, false, false, -1, ""), none);
  EXPECT_EQ(run(true, true, false, -1, line), none);
  EXPECT_EQ(run(true, false, true, 0, line), none);
  EXPECT_EQ(run(true, false, false, 1, line), none);
  EXPECT_EQ(run(true, false, false, 0, ""), R"({"available":true,"gpus":[],"ok":true})");
  EXPECT_EQ(run(true, false, false, 0, line),
            R"({"available":true,"gpus":[{"index":0,"name":"A","memory_mb":1,"used_mb":2,"util":3,"temp":4,)"
            R"("state":"ONLINE"}],"ok":true})");
  // Output past the cap fails the run, even when the tool got to exit 0 before it was killed.
  os::RunResult flood;
  flood.started = true;
  flood.tooLarge = true;
  flood.exitCode = 0;
  flood.out = line;
  EXPECT_EQ(encodeJSON(gpuSummaryOf(flood)), none);
}

namespace {

// A management library in memory: its devices, and whether the count fails.
struct fakeGpu {
  std::string name;
  unsigned long long total, used;
  unsigned util, temp;
  bool utilFails = false;
};
std::vector<fakeGpu> fakeGpus;
bool fakeCountFails = false;

const fakeGpu& fakeOf(nvml::device d) { return fakeGpus.at(reinterpret_cast<std::uintptr_t>(d) - 1); }

nvmlApi fakeNvml() {
  nvmlApi api{};
  api.deviceCount = [](unsigned int* n) -> nvml::status {
    if (fakeCountFails) return 999;
    *n = static_cast<unsigned>(fakeGpus.size());
    return nvml::kSuccess;
  };
  api.handleByIndex = [](unsigned int i, nvml::device* d) -> nvml::status {
    *d = reinterpret_cast<nvml::device>(std::uintptr_t(i) + 1);
    return nvml::kSuccess;
  };
  api.name = [](nvml::device d, char* out, unsigned int size) -> nvml::status {
    std::snprintf(out, size, "%s", fakeOf(d).name.c_str());
    return nvml::kSuccess;
  };
  api.memoryInfo = [](nvml::device d, nvml::memory* m) -> nvml::status {
    *m = {fakeOf(d).total, fakeOf(d).total - fakeOf(d).used, fakeOf(d).used};
    return nvml::kSuccess;
  };
  api.utilizationRates = [](nvml::device d, nvml::utilization* u) -> nvml::status {
    if (fakeOf(d).utilFails) return 3;
    *u = {fakeOf(d).util, 0};
    return nvml::kSuccess;
  };
  api.temperature = [](nvml::device d, int sensor, unsigned int* t) -> nvml::status {
    if (sensor != nvml::kTemperatureGpu) return 2;
    *t = fakeOf(d).temp;
    return nvml::kSuccess;
  };
  return api;
}

}  // namespace

TEST(ServerGpu, LibraryGivesTheToolsBytes) {
  const unsigned long long MiB = 1 << 20;
  auto tool = [](int exitCode, std::string out) {
    os::RunResult r;
    r.started = true;
    r.exitCode = exitCode;
    r.out = std::move(out);
    return encodeJSON(gpuSummaryOf(r));
  };
  struct Case {
    const char* name;
    std::vector<fakeGpu> gpus;
    bool countFails;
    std::string toolAnswer;
  } cases[] = {
      {"two GPUs",
       {{"GPU A", 32768 * MiB, 1024 * MiB - 1, 17, 45}, {"GPU B", 16384 * MiB + MiB - 1, 0, 0, 31}},
       false,
       tool(0, "0, GPU A, 32768, 1023, 17, 45\n1, GPU B, 16384, 0, 0, 31\n")},
      {"an unreadable figure", {{" Tesla  T4 ", 15360 * MiB, 0, 0, 29, true}}, false,
       tool(0, "0, Tesla  T4, 15360, 0, [N/A], 29\n")},
      {"no device", {}, false, tool(6, "No devices were found\n")},
      {"a failing count", {{"A", MiB, 0, 1, 2}}, true, tool(255, "Unable to determine the number of GPUs\n")},
  };
  const nvmlApi api = fakeNvml();
  for (const auto& c : cases) {
    fakeGpus = c.gpus;
    fakeCountFails = c.countFails;
    EXPECT_EQ(encodeJSON(nvmlSummaryOf(api)), c.toolAnswer) << c.name;
  }
  fakeGpus.clear();
  fakeCountFails = false;
}

TEST(ServerGpu, CallersDuringARunShareIt) {
  sharedRun flight;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto tool = [&] {
    int n = ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json::map({{"run", n}});
  };
  const int callers = 6;
  std::vector<std::string> answers(callers);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { answers[0] = encodeJSON(joinOrRun(flight, tool)); });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < callers; ++i)
    threads.emplace_back([&, i] { answers[i] = encodeJSON(joinOrRun(flight, tool)); });
  auto joined = [&] {
    std::lock_guard<std::mutex> lock(flight.mu);
    return flight.joined;
  };
  while (joined() < callers - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& a : answers) EXPECT_EQ(a, R"({"run":1})");
  // Nothing is kept: the next caller runs the tool again.
  EXPECT_EQ(encodeJSON(joinOrRun(flight, tool)), R"({"run":2})");
  // A run that throws fails its callers alike and is not kept either.
  EXPECT_THROW(joinOrRun(flight, []() -> Json { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(encodeJSON(joinOrRun(flight, tool)), R"({"run":3})");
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

TEST(SessionListAnswer, FollowsEveryChangeOfTheTable) {
  serverState state;
  auto ids = [&] {
    std::vector<std::string> out;
    auto parsed = decodeFirstJSON(*state.sessionListAnswer());
    EXPECT_TRUE(parsed.ok);
    for (const auto& s : parsed.value.find("sessions")->items()) out.push_back(s.stringMember("name"));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(*state.sessionListAnswer(), "{\"ok\":true,\"sessions\":[]}\n");
  createSession(state, {"a", "first", ""});
  auto cached = state.sessionListAnswer();
  EXPECT_EQ(cached, state.sessionListAnswer());  // unchanged table: the same answer
  createSession(state, {"a", "second", ""});
  createSession(state, {"b", "other", ""});
  EXPECT_EQ(ids(), (std::vector<std::string>{"other", "second"}));
  {
    auto& a = state.sessions.at("a");  // as if its last heartbeat were long ago
    a.LastSeen = "old";
    refreshWire(a);
    ++state.version;
  }
  EXPECT_NE(state.sessionListAnswer()->find("\"old\""), std::string::npos);
  ASSERT_TRUE(heartbeatSession(state, "a"));
  EXPECT_EQ(state.sessionListAnswer()->find("\"old\""), std::string::npos);
  closeSession(state, "b");
  EXPECT_EQ(ids(), (std::vector<std::string>{"second"}));
  // An answer still being sent is never written over by a later one.
  auto held = state.sessionListAnswer();
  const std::string before = *held;
  createSession(state, {"c", "third", ""});
  EXPECT_EQ(ids(), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(*held, before);
  held.reset();
  closeSession(state, "c");
  EXPECT_EQ(ids(), (std::vector<std::string>{"second"}));
}
