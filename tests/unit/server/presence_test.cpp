// Session ids, the create body, the table and its list answer.
#include <gtest/gtest.h>

#include "cmd/server/api.h"
#include "cmd/server/presence.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;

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
    CreateFields f = readCreateBody(c.body);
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
    SessionPath p = splitSessionPath(c.path);
    EXPECT_EQ(p.heartbeat, c.heartbeat) << c.path;
    EXPECT_EQ(p.id, c.id) << c.path;
  }
}

TEST(ServerPresence, CreateTrimsOrGeneratesAndReplaces) {
  ServerState state;
  EXPECT_EQ(createSession(state, {" \t ", "n", "k"})->id.size(), 12u);
  SessionInfo a = createSession(state, {"  a  ", " n ", " k "}).value();
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, " n ");
  EXPECT_EQ(a.kind, " k ");
  EXPECT_EQ(a.createdAt, a.lastSeen);
  createSession(state, {"a", "second", ""});
  EXPECT_EQ(state.sessionList().size(), 2u);
  EXPECT_EQ(state.sessions.at("a").name, "second");
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(9), "[PRESENCE] session a accepted");
}

TEST(ServerPresence, CreateRefusesFieldsOverTheirBound) {
  const std::string at(kMaxSessionIdBytes, 'i'), over(kMaxSessionIdBytes + 1, 'o');
  auto times = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    CreateFields fields;
    int status;  // 200: stored
    const char* error;
  } cases[] = {
      {{at, std::string(kMaxSessionNameBytes, 'n'), std::string(kMaxSessionKindBytes, 'k')}, 200, ""},
      {{"  " + at + "\t", "n", "k"}, 200, ""},  // blanks around the id do not count
      {{over, "n", "k"}, 413, "session id is longer than 128 bytes"},
      {{"x", std::string(kMaxSessionNameBytes + 1, 'n'), "k"}, 413, "session name is longer than 256 bytes"},
      {{"x", "n", std::string(kMaxSessionKindBytes + 1, 'k')}, 413, "session kind is longer than 64 bytes"},
      {{"", "n", std::string(60000, 'k')}, 413, "session kind is longer than 64 bytes"},
      // Counted in bytes, not characters: 22 three-byte characters are 66 bytes, 21 are 63.
      {{"x", "n", times("\xe6\x9c\xba", 22)}, 413, "session kind is longer than 64 bytes"},
      {{"x", "n", times("\xe6\x9c\xba", 21)}, 200, ""},
      {{"x", times("\xe6\x9c\xba", 86), "k"}, 413, "session name is longer than 256 bytes"},
      // What the client sends.
      {{"client-20250301-140509", "workstation.example.org", "vesk-client"}, 200, ""},
  };
  for (const auto& c : cases) {
    ServerState state;
    Router router;
    registerAPI(router, state);
    Json body = Json::map({{"id", c.fields.id}, {"name", c.fields.name}, {"kind", c.fields.kind}});
    Answer a = call(router, "POST", "/api/presence/sessions", encodeJson(body));
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(state.sessions.size(), c.status == 200 ? 1u : 0u) << c.error;
    auto lines = state.logLines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.status == 200) {
      EXPECT_EQ(state.version, 1u);
      EXPECT_TRUE(lines[0].ends_with(" accepted"));
      continue;
    }
    EXPECT_EQ(a.body, encodeJson(Json::map({{"ok", false}, {"error", c.error}})) + "\n");
    EXPECT_EQ(state.version, 0u);
    // The refusal is logged without the oversized value.
    EXPECT_LT(lines[0].size(), 80u) << lines[0];
    EXPECT_EQ(lines[0].find("accepted"), std::string::npos);
  }
}

TEST(ServerPresence, FullTableTakesOnlyKnownIds) {
  ServerState state;
  Router router;
  registerAPI(router, state);
  createSession(state, {"kept", "first", ""});
  for (std::size_t i = 1; i < kMaxSessions; ++i) state.sessions.emplace("s" + std::to_string(i), SessionInfo{});
  ASSERT_EQ(state.sessions.size(), kMaxSessions);
  state.clearLog();
  const std::uint64_t version = state.version;
  for (const char* id : {"new", ""}) {
    auto r = createSession(state, {id, "n", "k"});
    EXPECT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().text, "session table is full (250000 sessions)");
  }
  Answer refused = call(router, "POST", "/api/presence/sessions", R"({"id":"another"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"session table is full (250000 sessions)\",\"ok\":false}\n");
  EXPECT_EQ(state.version, version);
  EXPECT_EQ(state.sessions.count("new") + state.sessions.count("another"), 0u);
  // A record already in the table is still renewed and replaced.
  EXPECT_EQ(call(router, "POST", "/api/presence/sessions/kept/heartbeat").body, "{\"ok\":true}\n");
  auto again = createSession(state, {" kept ", "second", "k"});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(state.sessions.at("kept").name, "second");
  EXPECT_EQ(state.sessions.size(), kMaxSessions);
  // Closing one makes room for a new id.
  closeSession(state, "s1");
  EXPECT_TRUE(createSession(state, {"new", "", ""}).ok());
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(9), "[PRESENCE] session new refused: table full");
  EXPECT_EQ(lines[3].substr(9), "[PRESENCE] session kept accepted");
}

TEST(ServerPresence, HeartbeatAndClose) {
  ServerState state;
  createSession(state, {"s1", "", ""});
  EXPECT_EQ(heartbeatSession(state, "s1"), HeartbeatResult::renewed);
  EXPECT_EQ(heartbeatSession(state, "s2"), HeartbeatResult::unknown);
  closeSession(state, "s1");
  closeSession(state, "never");
  EXPECT_EQ(heartbeatSession(state, "s1"), HeartbeatResult::closed);
  EXPECT_TRUE(state.sessions.empty());
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(9), "[PRESENCE] session s1 closed");
  EXPECT_EQ(lines[2].substr(9), "[PRESENCE] session never closed");
}

TEST(ServerPresence, SessionRecordKeepsFieldOrder) {
  SessionInfo s{"i", "n", "k", "c", "l"};
  EXPECT_EQ(encodeJson(sessionJson(s)),
            R"({"id":"i","name":"n","kind":"k","created_at":"c","last_seen":"l"})");
}

TEST(ServerPresence, ListAnswerMatchesTheWriter) {
  ServerState state;
  Router router;
  registerAPI(router, state);
  ASSERT_TRUE(createSession(state, {"a.b@c:d_e-f", "a<b>&\"q\"na\xffme\xe2\x80\xa8", "\\k\n"}).ok());
  createSession(state, {"second", "", ""});
  {
    auto& second = state.sessions.at("second");  // as if created long ago
    second.lastSeen = "before";
    refreshWire(second);
  }
  ASSERT_EQ(heartbeatSession(state, "second"), HeartbeatResult::renewed);  // its piece must be made again
  Json want = Json::array();
  for (const auto& s : state.sessionList()) want.push(sessionJson(s));
  Response expected;
  writeJson(expected, Json::map({{"sessions", want}, {"ok", true}}));
  Answer got = call(router, "GET", "/api/presence/sessions");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, expected.body);
}

TEST(SessionListAnswer, FollowsEveryChangeOfTheTable) {
  ServerState state;
  auto ids = [&] {
    std::vector<std::string> out;
    auto parsed = decodeFirstJson(*state.sessionListAnswer());
    EXPECT_TRUE(parsed.ok());
    for (const auto& s : parsed->find("sessions")->items()) out.push_back(s.stringMember("name"));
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
    a.lastSeen = "old";
    refreshWire(a);
    ++state.version;
  }
  EXPECT_NE(state.sessionListAnswer()->find("\"old\""), std::string::npos);
  ASSERT_EQ(heartbeatSession(state, "a"), HeartbeatResult::renewed);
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

TEST(ServerPresence, IdsOutsideTheSafeSetAreRefused) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"client-20250301-140509", true},  // what the client sends
      {base36(1700000000123456789ULL), true},
      {"user@host.example:8765", true},
      {"A_b-C.d", true},
      {"...", true},
      {".x", true},
      {"x/heartbeat", false},
      {".", false},
      {"..", false},
      {"a//b", false},
      {"/abc", false},
      {"abc/", false},
      {"a/b", false},
      {"a b", false},
      {"a%2Fb", false},
      {"a\\b", false},
      {"a?b", false},
      {"a#b", false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},  // letters are ASCII letters
      {"<x>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validSessionId(c.id), c.ok) << c.id;
    ServerState state;
    Router router;
    registerAPI(router, state);
    Answer a = call(router, "POST", "/api/presence/sessions", encodeJson(Json::map({{"id", c.id}})));
    auto lines = state.logLines();
    ASSERT_EQ(lines.size(), 1u) << c.id;
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << c.id;
      EXPECT_EQ(state.sessions.count(c.id), 1u) << c.id;
      continue;
    }
    // An error status like the other refusals: the client takes any 2xx create as made.
    EXPECT_EQ(a.status, 400) << c.id;
    EXPECT_EQ(a.body,
              "{\"error\":\"session id may hold only letters, digits, '-', '_', '.', ':' and '@', and may not be "
              "\\\".\\\" or \\\"..\\\"\",\"ok\":false}\n")
        << c.id;
    EXPECT_TRUE(state.sessions.empty()) << c.id;
    EXPECT_EQ(state.version, 0u) << c.id;
    // The refusal's line carries the id with its line breaks escaped.
    EXPECT_TRUE(lines[0].ends_with(" refused: id not allowed")) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  }
  // An empty id still gets a generated one, which is always in the set.
  ServerState state;
  auto made = createSession(state, {"  ", "n", "k"});
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(validSessionId(made->id)) << made->id;
}

// A clock the test moves by hand.
struct manualClock {
  SteadyClock::time_point now = SteadyClock::time_point{} + std::chrono::hours(1000);
  void attach(ServerState& state) {
    state.clock = [this] { return now; };
  }
};

TEST(SessionExpiry, QuietSessionsGoAfterTheLimit) {
  ServerState state;
  manualClock clock;
  clock.attach(state);
  Router router;
  registerAPI(router, state);
  using std::chrono::minutes;
  using std::chrono::seconds;
  ASSERT_TRUE(createSession(state, {"beating", "", ""}).ok());
  ASSERT_TRUE(createSession(state, {"quiet", "", ""}).ok());
  ASSERT_TRUE(createSession(state, {"recreated", "", ""}).ok());
  clock.now += minutes(9);
  ASSERT_EQ(heartbeatSession(state, "beating"), HeartbeatResult::renewed);
  ASSERT_TRUE(createSession(state, {"recreated", "again", ""}).ok());  // a create counts as seen
  clock.now += minutes(1) - seconds(1);
  EXPECT_EQ(expireSessions(state, clock.now), 0u);  // quiet is 1 s short of 10 minutes
  state.clearLog();
  const std::uint64_t version = state.version;
  clock.now += seconds(1);
  EXPECT_EQ(expireSessions(state, clock.now), 1u);
  EXPECT_EQ(state.sessions.count("quiet"), 0u);
  EXPECT_EQ(state.sessions.size(), 2u);
  EXPECT_GT(state.version, version);
  auto lines = state.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(9), "[PRESENCE] session quiet expired");
  // An expired session is unknown, not disconnected: its client creates it again.
  EXPECT_EQ(call(router, "POST", "/api/presence/sessions/quiet/heartbeat").body,
            "{\"ok\":false,\"reason\":\"unknown\"}\n");
  // The limit is the state's own: the rest go once they are quiet that long.
  state.idleLimit = minutes(1);
  clock.now += minutes(1);
  EXPECT_EQ(expireSessions(state, clock.now), 2u);
  EXPECT_TRUE(state.sessions.empty());
}

TEST(SessionExpiry, WalksALargeTableInSlices) {
  ServerState state;
  manualClock clock;
  clock.attach(state);
  constexpr int kTable = 50000;  // some thousands of buckets past one slice
  for (int i = 0; i < kTable; ++i) {
    SessionInfo s;
    s.id = "s" + std::to_string(i);
    s.seenAt = clock.now - (i % 2 ? kSessionIdleLimit : kSessionIdleLimit - std::chrono::seconds(1));
    state.sessions.emplace(s.id, s);
  }
  ASSERT_GT(state.sessions.bucket_count(), 4 * 4096u);
  EXPECT_EQ(expireSessions(state, clock.now), static_cast<std::size_t>(kTable / 2));
  ASSERT_EQ(state.sessions.size(), static_cast<std::size_t>(kTable / 2));
  for (const auto& entry : state.sessions) ASSERT_EQ(std::stoi(entry.first.substr(1)) % 2, 0) << entry.first;
  // The ring keeps its newest lines within its bounds.
  EXPECT_EQ(state.logLines().size(), kRingLines);
}

TEST(SessionExpiry, TheSweeperRunsOnItsOwn) {
  // Never freed: the sweeper's thread runs for the rest of the process.
  auto* state = new ServerState;
  state->idleLimit = std::chrono::milliseconds(1);
  ASSERT_TRUE(createSession(*state, {"left", "", ""}).ok());
  startSessionSweeper(*state, std::chrono::milliseconds(10));
  for (int i = 0; i < 1000 && state->sessionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state->sessionCount(), 0u);
  EXPECT_EQ(state->logLines().back().substr(9), "[PRESENCE] session left expired");
}

TEST(SessionHeartbeat, UnknownIdsAreToldSoUnlessTheConsoleDisconnectedThem) {
  const std::string unknown = "{\"ok\":false,\"reason\":\"unknown\"}\n", closed = "{\"ok\":false,\"reason\":\"closed\"}\n",
                    renewed = "{\"ok\":true}\n";
  using std::chrono::minutes;
  struct Step {
    const char* what;  // create, delete, expire, wait <minutes>, beat
    const char* id;
    const char* answer;  // for beat
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"never known", {{"beat", "nobody", "unknown"}}},
      {"live", {{"create", "a", ""}, {"beat", "a", "renewed"}}},
      {"disconnected", {{"create", "a", ""}, {"delete", "a", ""}, {"beat", "a", "closed"}}},
      {"disconnected while absent", {{"delete", "a", ""}, {"beat", "a", "closed"}}},
      {"disconnected, then created again", {{"delete", "a", ""}, {"create", "a", ""}, {"beat", "a", "renewed"}}},
      {"created again, then expired",
       {{"delete", "a", ""}, {"create", "a", ""}, {"wait", "10", ""}, {"expire", "", ""}, {"beat", "a", "unknown"}}},
      {"expired", {{"create", "a", ""}, {"wait", "10", ""}, {"expire", "", ""}, {"beat", "a", "unknown"}}},
      {"disconnect remembered for an hour",
       {{"delete", "a", ""}, {"wait", "59", ""}, {"beat", "a", "closed"}, {"wait", "1", ""}, {"beat", "a", "unknown"}}},
      {"an id no create takes is not remembered", {{"delete", "a/b", ""}, {"beat", "a/b", "unknown"}}},
  };
  for (const auto& c : cases) {
    ServerState state;
    manualClock clock;
    clock.attach(state);
    Router router;
    registerAPI(router, state);
    for (const auto& step : c.steps) {
      std::string what = step.what, path = std::string("/api/presence/sessions/") + step.id;
      if (what == "create") ASSERT_TRUE(createSession(state, {step.id, "", ""}).ok()) << c.name;
      if (what == "delete") ASSERT_EQ(call(router, "DELETE", path).body, renewed) << c.name;
      if (what == "wait") clock.now += minutes(std::stoi(step.id));
      if (what == "expire") expireSessions(state, clock.now);
      if (what != "beat") continue;
      std::string want = std::string(step.answer) == "unknown" ? unknown : std::string(step.answer) == "closed" ? closed : renewed;
      Answer a = call(router, "POST", path + "/heartbeat");
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_EQ(a.body, want) << c.name;
    }
  }
}

TEST(SessionHeartbeat, RecentDisconnectsAreBoundedInCount) {
  ServerState state;
  manualClock clock;
  clock.attach(state);
  state.recentCloseCount = 3;
  for (const char* id : {"a", "b", "c", "a", "d"}) closeSession(state, id);  // "a" again moves to the newest
  struct Case {
    const char* id;
    HeartbeatResult want;
  } cases[] = {{"a", HeartbeatResult::closed}, {"b", HeartbeatResult::unknown}, {"c", HeartbeatResult::closed},
               {"d", HeartbeatResult::closed}};
  for (const auto& c : cases) EXPECT_EQ(heartbeatSession(state, c.id), c.want) << c.id;
  // The real bound: the oldest of 10,001 goes, the rest stay.
  ServerState big;
  clock.attach(big);
  for (std::size_t i = 0; i <= kRecentCloses; ++i) closeSession(big, "c" + std::to_string(i));
  EXPECT_EQ(heartbeatSession(big, "c0"), HeartbeatResult::unknown);
  EXPECT_EQ(heartbeatSession(big, "c1"), HeartbeatResult::closed);
  EXPECT_EQ(heartbeatSession(big, "c" + std::to_string(kRecentCloses)), HeartbeatResult::closed);
}

TEST(SharedAnswer, OneBuildAtATimeAndEveryReaderCovered) {
  SharedAnswer answer;
  std::atomic<int> inside{0}, most{0};
  std::atomic<std::uint64_t> version{1};
  auto build = [&](std::string& out) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::uint64_t v = version.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens the window for overlaps
    out = "v" + std::to_string(v);
    --inside;
    return SharedAnswer::Key{v, 0};
  };
  std::vector<std::thread> readers;
  std::atomic<int> stale{0};
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::uint64_t want = version.load();
        auto got = answer.get({want, 0}, build);
        if (std::stoull(got->substr(1)) < want) ++stale;
        if (i % 10 == 0) ++version;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_LE(answer.builds(), version.load());
  // Unchanged: the same answer; an answer still held is never written over.
  auto a = answer.get({version.load(), 0}, build);
  EXPECT_EQ(a, answer.get({version.load(), 0}, build));
  const std::string before = *a;
  ++version;
  auto b = answer.get({version.load(), 0}, build);
  EXPECT_NE(*b, before);
  EXPECT_EQ(*a, before);
}

TEST(SharedAnswer, AFailedBuildKeepsNothing) {
  SharedAnswer answer;
  auto make = [](std::string text, std::uint64_t v) {
    return [text, v](std::string& out) {
      out = text;
      return SharedAnswer::Key{v, 0};
    };
  };
  auto held = answer.get({1, 0}, make("one", 1));
  EXPECT_THROW(answer.get({2, 0}, [](std::string&) -> SharedAnswer::Key { throw std::runtime_error("no memory"); }),
               std::runtime_error);
  // Neither the failed build nor the older answer stands in for version 2.
  EXPECT_EQ(*answer.get({2, 0}, make("two", 2)), "two");
  EXPECT_EQ(*held, "one");
}
