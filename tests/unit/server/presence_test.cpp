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
  EXPECT_EQ(createSession(state, {" \t ", "n", "k"})->ID.size(), 12u);
  sessionInfo a = createSession(state, {"  a  ", " n ", " k "}).value();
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
  EXPECT_EQ(state.sessions.at("kept").Name, "second");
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

TEST(SessionListAnswer, FollowsEveryChangeOfTheTable) {
  serverState state;
  auto ids = [&] {
    std::vector<std::string> out;
    auto parsed = decodeFirstJSON(*state.sessionListAnswer());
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
