// Session ids, the create body, the presence operations, expiry, recent disconnects and the list
// answer.
#include <gtest/gtest.h>

#include <map>

#include "cmd/server/presence.h"
#include "cmd/server/presence_routes.h"
#include "cmd/server/session_ids.h"
#include "shell/answers.h"
#include "tests/unit/fixtures.h"
#include "tests/unit/server/server_rig.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;
using namespace vesk::server::rig;

// 35 is the last value of one digit and 36 the first of two (1 * 36 + 0). The largest 64-bit value
// needs 13 digits, since 36^12 is about 4.7e18 and the maximum about 1.8e19.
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
  // regex_match has to match the whole string, so this checks the length as well as the digits.
  EXPECT_TRUE(std::regex_match(generatedId(), std::regex("[0-9a-z]{12}")));
}

// A body that can't be read as an object gives empty fields, not an error, and a field of the
// wrong type is empty without spoiling the others. Keys are matched by exact case. The last of two
// equal keys counts even when its type is wrong: "b" after "a" gives "b", but 7 after "a" gives
// nothing. Reading stops after the first JSON value, and blanks are kept here because create does
// the trimming of the id.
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

// A path is a heartbeat when its last segment is exactly "heartbeat", with or without one closing
// slash, and an id stands before it. So sessions/heartbeat names a session called "heartbeat".
// Slashes within the id are kept, as in "a/b"; whether such an id is allowed is judged later by
// validSessionId.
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
  LogRing log;
  Presence presence(log);
  // An id of blanks is trimmed to nothing and then counts as missing, so a generated one of 12
  // digits takes its place.
  EXPECT_EQ(presence.create({" \t ", "n", "k"})->id.size(), 12u);
  // Trimming applies to the id alone; the blanks around name and kind are part of the stored
  // values.
  SessionInfo a = presence.create({"  a  ", " n ", " k "}).value();
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, " n ");
  EXPECT_EQ(a.kind, " k ");
  EXPECT_EQ(a.createdAt, a.lastSeen);
  // The same id again replaces the record. The count of 2 below is the generated session and "a".
  ASSERT_TRUE(presence.create({"a", "second", ""}));
  EXPECT_EQ(presence.count(), 2u);
  EXPECT_EQ(nameOf(presence, "a"), "second");
  auto lines = ringMessages(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[PRESENCE] session a accepted");
}

TEST(ServerPresence, CreateRefusesFieldsOverTheirBound) {
  const std::string at(kMaxSessionIdBytes, 'i'), over(kMaxSessionIdBytes + 1, 'o');
  // Repeats a unit to build names and kinds of a given length in bytes. 86 units of three bytes
  // are 258, just past the 256 a name may have, though only 86 characters.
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
    // A new server for each case, so the count, the version and the log start from nothing and
    // show this one request.
    ServerRig s;
    Json body = Json::map({{"id", c.fields.id}, {"name", c.fields.name}, {"kind", c.fields.kind}});
    Answer a = call(s.router, "POST", "/api/presence/sessions", encodeJson(body));
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(s.parts.presence.count(), c.status == 200 ? 1u : 0u) << c.error;
    auto lines = ringLines(s.parts.log);
    // Stored or refused, a create leaves exactly one line, and the index below relies on it.
    ASSERT_EQ(lines.size(), 1u);
    if (c.status == 200) {
      EXPECT_EQ(s.parts.presence.version(), 1u);
      EXPECT_TRUE(lines[0].ends_with(" accepted"));
      continue;
    }
    EXPECT_EQ(a.body, encodeJson(Json::map({{"ok", false}, {"error", c.error}})) + "\n");
    // A refused create changes nothing in the table, so the version must not move either.
    EXPECT_EQ(s.parts.presence.version(), 0u);
    // The refusal is logged without the oversized value.
    EXPECT_LT(lines[0].size(), 80u) << lines[0];
    EXPECT_EQ(lines[0].find("accepted"), std::string::npos);
  }
}

TEST(ServerPresence, FullTableTakesOnlyKnownIds) {
  ServerRig s;
  Presence& presence = s.parts.presence;
  ASSERT_TRUE(presence.create({"kept", "first", ""}));
  // Starts at 1 because "kept" already holds a place; the loop then fills the table to exactly its
  // limit.
  for (std::size_t i = 1; i < kMaxSessions; ++i) ASSERT_TRUE(presence.create({"s" + std::to_string(i), "", ""}));
  ASSERT_EQ(presence.count(), kMaxSessions);
  const std::uint64_t version = presence.version();
  // The empty id is given a generated one, which is as new to the table as "new" and is refused in
  // the same way.
  for (const char* id : {"new", ""}) {
    auto r = presence.create({id, "n", "k"});
    EXPECT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().text, "session table is full (250000 sessions)");
  }
  // The same refusal through the route: the status and text of the error become the HTTP status
  // and the JSON body.
  Answer refused = call(s.router, "POST", "/api/presence/sessions", R"({"id":"another"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"session table is full (250000 sessions)\",\"ok\":false}\n");
  EXPECT_EQ(presence.version(), version);
  EXPECT_EQ(presence.count(), kMaxSessions);
  // A record already in the table is still renewed and replaced.
  EXPECT_EQ(call(s.router, "POST", "/api/presence/sessions/kept/heartbeat").body, "{\"ok\":true}\n");
  // The id is trimmed before it is looked up, so " kept " finds the existing record and needs no
  // free place.
  auto again = presence.create({" kept ", "second", "k"});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again->name, "second");
  EXPECT_EQ(presence.count(), kMaxSessions);
  // Closing one makes room for a new id.
  presence.close("s1");
  EXPECT_TRUE(presence.create({"new", "", ""}).ok());
  EXPECT_FALSE(holds(presence, "another"));
  EXPECT_EQ(nameOf(presence, "kept"), "second");
  // The ring's newest six lines.
  auto lines = ringMessages(s.parts.log);
  ASSERT_GE(lines.size(), 6u);
  // The assertion above keeps end() - 6 inside the vector. The six are: "new" refused, the
  // generated id refused, "another" refused, "kept" accepted, "s1" closed and "new" accepted. The
  // heartbeat in between leaves no line.
  lines.erase(lines.begin(), lines.end() - 6);
  EXPECT_EQ(lines[0], "[PRESENCE] session new refused: table full");
  EXPECT_TRUE(lines[1].ends_with(" refused: table full")) << lines[1];  // a generated id
  EXPECT_EQ(lines[3], "[PRESENCE] session kept accepted");
  EXPECT_EQ(lines[5], "[PRESENCE] session new accepted");
}

TEST(ServerPresence, HeartbeatAndClose) {
  LogRing log;
  Presence presence(log);
  ASSERT_TRUE(presence.create({"s1", "", ""}));
  EXPECT_EQ(presence.heartbeat("s1"), HeartbeatResult::renewed);
  EXPECT_EQ(presence.heartbeat("s2"), HeartbeatResult::unknown);
  presence.close("s1");
  // Closing an id that was never created is accepted and logged like any other close.
  presence.close("never");
  // A session that was closed answers differently from one never heard of, such as "s2" above. The
  // client can tell a disconnect from a lost record.
  EXPECT_EQ(presence.heartbeat("s1"), HeartbeatResult::closed);
  EXPECT_EQ(presence.count(), 0u);
  auto lines = ringMessages(log);
  // One create and two closes; none of the three heartbeats adds a line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[PRESENCE] session s1 closed");
  EXPECT_EQ(lines[2], "[PRESENCE] session never closed");
}

TEST(ServerPresence, SessionRecordKeepsFieldOrder) {
  SessionInfo s{"i", "n", "k", "c", "l"};
  // A Json map writes its keys in ascending order, which would put created_at first. The session
  // record keeps the order of its struct instead.
  EXPECT_EQ(encodeJson(sessionJson(s)),
            R"({"id":"i","name":"n","kind":"k","created_at":"c","last_seen":"l"})");
}

TEST(ServerPresence, ListAnswerMatchesTheWriter) {
  ManualClock clock;
  clock.stamp = "before";
  ServerRig s(clock.options());
  Presence& presence = s.parts.presence;
  std::map<std::string, SessionInfo> made;
  // The texts need escaping or repair when written: markup characters, quotes, a byte that is not
  // valid UTF-8, the line separator U+2028, a backslash and a line break. The list must treat each
  // of them as writeJson does, since the bytes are compared below.
  for (CreateFields f : {CreateFields{"a.b@c:d_e-f", "a<b>&\"q\"na\xffme\xe2\x80\xa8", "\\k\n"}, CreateFields{"second", "", ""}})
    made[f.id] = presence.create(f).value();
  // A heartbeat later: the record's piece must be made again.
  clock.stamp = "after";
  ASSERT_EQ(presence.heartbeat("second"), HeartbeatResult::renewed);
  // A heartbeat moves last_seen alone. created_at stays "before", so a record rebuilt with both
  // stamps new would fail the comparison.
  made["second"].lastSeen = "after";
  Answer got = call(s.router, "GET", "/api/presence/sessions");
  EXPECT_EQ(got.status, 200);
  // The tree the list was once built as, in the answer's order.
  auto listed = decodeFirstJson(got.body);
  ASSERT_TRUE(listed.ok()) << got.body;
  Json want = Json::array();
  // The expected list follows the order found in the answer, so the test does not depend on how
  // the table orders its records. An id that was not created makes at() throw.
  for (const auto& rec : listed->find("sessions")->items()) want.push(sessionJson(made.at(rec.stringMember("id"))));
  // Guards against records missing from the answer, which a list built from that same answer could
  // not show.
  ASSERT_EQ(want.items().size(), 2u);
  Response expected;
  writeJson(expected, Json::map({{"sessions", want}, {"ok", true}}));
  EXPECT_EQ(got.body, expected.body);
}

TEST(SessionListAnswer, FollowsEveryChangeOfTheTable) {
  ManualClock clock;
  LogRing log;
  Presence presence(log, clock.options());
  // Reads the names through the list answer and sorts them, so the order of the table does not
  // matter. Each call also asks for the current answer, so the next change has to replace one that
  // was already built.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& rec : listedSessions(presence)) out.push_back(rec.stringMember("name"));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(*presence.listAnswer(), "{\"ok\":true,\"sessions\":[]}\n");
  EXPECT_TRUE(presence.listAnswerReady());
  ASSERT_TRUE(presence.create({"a", "first", ""}));
  // A create makes the built answer stale at once; it is not ready again until listAnswer is next
  // called.
  EXPECT_FALSE(presence.listAnswerReady());
  auto cached = presence.listAnswer();
  // Compares the pointers, not the text: with no change in between, both calls must hand out the
  // same object.
  EXPECT_EQ(cached, presence.listAnswer());  // unchanged table: the same answer
  ASSERT_TRUE(presence.create({"a", "second", ""}));
  ASSERT_TRUE(presence.create({"b", "other", ""}));
  EXPECT_EQ(names(), (std::vector<std::string>{"other", "second"}));
  // A heartbeat changes the record's last_seen, and the answer with it.
  clock.stamp = "old";
  ASSERT_EQ(presence.heartbeat("a"), HeartbeatResult::renewed);
  EXPECT_NE(presence.listAnswer()->find("\"old\""), std::string::npos);
  clock.stamp = "new";
  // The second beat has to push out the first stamp. If the record's earlier text were reused,
  // "old" would still be found below.
  ASSERT_EQ(presence.heartbeat("a"), HeartbeatResult::renewed);
  EXPECT_EQ(presence.listAnswer()->find("\"old\""), std::string::npos);
  presence.close("b");
  EXPECT_EQ(names(), (std::vector<std::string>{"second"}));
  // An answer still being sent is never written over by a later one.
  auto held = presence.listAnswer();
  const std::string before = *held;
  ASSERT_TRUE(presence.create({"c", "third", ""}));
  EXPECT_EQ(names(), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(*held, before);
  held.reset();
  presence.close("c");
  EXPECT_EQ(names(), (std::vector<std::string>{"second"}));
  // An expiry too.
  clock.now += kSessionIdleLimit;
  EXPECT_EQ(presence.expire(clock.now), 1u);
  EXPECT_EQ(*presence.listAnswer(), "{\"ok\":true,\"sessions\":[]}\n");
}

TEST(ServerPresence, IdsOutsideTheSafeSetAreRefused) {
  // A slash in an id would make its path ambiguous: sessions/x/heartbeat is read by
  // splitSessionPath as a heartbeat of "x", not as a session "x/heartbeat". "." and ".." are
  // refused because URL handling treats them as steps in a path, while "..." and ".x" are ordinary
  // names.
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
    ServerRig s;
    Answer a = call(s.router, "POST", "/api/presence/sessions", encodeJson(Json::map({{"id", c.id}})));
    auto lines = ringLines(s.parts.log);
    // Each case starts with an empty log, and both outcomes write one line.
    ASSERT_EQ(lines.size(), 1u) << c.id;
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << c.id;
      // The id must be stored exactly as sent, not merely answered with 200.
      EXPECT_TRUE(holds(s.parts.presence, c.id)) << c.id;
      continue;
    }
    // An error status like the other refusals: the client takes any 2xx create as made.
    EXPECT_EQ(a.status, 400) << c.id;
    EXPECT_EQ(a.body,
              "{\"error\":\"session id may hold only letters, digits, '-', '_', '.', ':' and '@', and may not be "
              "\\\".\\\" or \\\"..\\\"\",\"ok\":false}\n")
        << c.id;
    EXPECT_EQ(s.parts.presence.count(), 0u) << c.id;
    // The check comes before any change, so a refused id leaves the version where it was.
    EXPECT_EQ(s.parts.presence.version(), 0u) << c.id;
    // The refusal's line carries the id with its line breaks escaped.
    EXPECT_TRUE(lines[0].ends_with(" refused: id not allowed")) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  }
  // An empty id still gets a generated one, which is always in the set.
  LogRing log;
  Presence presence(log);
  auto made = presence.create({"  ", "n", "k"});
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(validSessionId(made->id)) << made->id;
}

TEST(SessionExpiry, QuietSessionsGoAfterTheLimit) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  ManualClock clock;
  // The options read the manual clock, so moving clock.now moves time for the server here and for
  // the second table further down.
  PresenceOptions options = clock.options();
  ServerRig s(options);
  Presence& presence = s.parts.presence;
  ASSERT_TRUE(presence.create({"beating", "", ""}).ok());
  ASSERT_TRUE(presence.create({"quiet", "", ""}).ok());
  ASSERT_TRUE(presence.create({"recreated", "", ""}).ok());
  clock.now += minutes(9);
  ASSERT_EQ(presence.heartbeat("beating"), HeartbeatResult::renewed);
  ASSERT_TRUE(presence.create({"recreated", "again", ""}).ok());  // a create counts as seen
  // Now 9:59 after the start. "quiet" was last seen at 0:00, the other two at 9:00.
  clock.now += minutes(1) - seconds(1);
  EXPECT_EQ(presence.expire(clock.now), 0u);  // quiet is 1 s short of 10 minutes
  const std::size_t before = ringLines(s.parts.log).size();
  const std::uint64_t version = presence.version();
  // 10:00 exactly: a session goes as soon as its quiet time equals the limit, not only once it is
  // past it.
  clock.now += seconds(1);
  EXPECT_EQ(presence.expire(clock.now), 1u);
  EXPECT_FALSE(holds(presence, "quiet"));
  EXPECT_EQ(presence.count(), 2u);
  // An expiry counts as a change of the table, just as a create does.
  EXPECT_GT(presence.version(), version);
  auto lines = ringMessages(s.parts.log);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "[PRESENCE] session quiet expired");
  // An expired session is unknown, not disconnected: its client creates it again.
  EXPECT_EQ(call(s.router, "POST", "/api/presence/sessions/quiet/heartbeat").body,
            "{\"ok\":false,\"reason\":\"unknown\"}\n");
  // The limit is the options' own: with one of a minute the rest go once they are quiet that long.
  options.idleLimit = minutes(1);
  LogRing log;
  Presence brief(log, options);
  ASSERT_TRUE(brief.create({"a", "", ""}).ok());
  ASSERT_TRUE(brief.create({"b", "", ""}).ok());
  // Both sessions of the second table were made at its current time, so they are 59 s old here and
  // a full minute old after the next step.
  clock.now += minutes(1) - seconds(1);
  EXPECT_EQ(brief.expire(clock.now), 0u);
  clock.now += seconds(1);
  EXPECT_EQ(brief.expire(clock.now), 2u);
  EXPECT_EQ(brief.count(), 0u);
}

TEST(SessionExpiry, WalksALargeTableInSlices) {
  ManualClock clock;
  LogRing log;
  // Slices of 16 buckets: some thousands of them for a table this size.
  PresenceOptions options = clock.options();
  // With slices far smaller than the table, one call to expire has to carry on from slice to slice
  // until it has seen every bucket.
  options.expirySliceBuckets = 16;
  Presence presence(log, options);
  constexpr int kTable = 50000;
  // The odd ids are created a second earlier: they reach the limit a second before the even ones.
  for (int parity : {1, 0}) {
    for (int i = parity; i < kTable; i += 2) ASSERT_TRUE(presence.create({"s" + std::to_string(i), "", ""}));
    // Runs after each half, so at the end of the loop the odd ids are 2 s old and the even ones 1
    // s.
    clock.now += std::chrono::seconds(1);
  }
  // Brings the odd ids to exactly the limit and leaves the even ones a second short, so 25000 of
  // the 50000 must go.
  clock.now += kSessionIdleLimit - std::chrono::seconds(2);
  EXPECT_EQ(presence.expire(clock.now), static_cast<std::size_t>(kTable / 2));
  ASSERT_EQ(presence.count(), static_cast<std::size_t>(kTable / 2));
  // Counting alone would not show that the right half went. substr(1) drops the leading "s" to get
  // at the number.
  for (const Json& rec : listedSessions(presence))
    ASSERT_EQ(std::stoi(rec.stringMember("id").substr(1)) % 2, 0) << rec.stringMember("id");
  // The ring keeps its newest lines within its bounds.
  EXPECT_EQ(ringLines(log).size(), kRingLines);
}

TEST(SessionExpiry, TheSweeperRunsOnItsOwn) {
  // Never freed: the sweeper's thread runs for the rest of the process.
  auto* log = new LogRing;
  PresenceOptions options;
  // These options keep the real clock, so a limit of 1 ms has the session due almost at once.
  options.idleLimit = std::chrono::milliseconds(1);
  auto* presence = new Presence(*log, options);
  ASSERT_TRUE(presence->create({"left", "", ""}).ok());
  ASSERT_TRUE(presence->startSweeper(std::chrono::milliseconds(10)));
  // Polls for at most about 10 s (1000 waits of 10 ms) and leaves as soon as the table is empty,
  // so a slow machine has time and a fast one does not wait.
  for (int i = 0; i < 1000 && presence->count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(presence->count(), 0u);
  EXPECT_EQ(ringMessages(*log).back(), "[PRESENCE] session left expired");
}

TEST(SessionHeartbeat, UnknownIdsAreToldSoUnlessTheConsoleDisconnectedThem) {
  const std::string unknown = "{\"ok\":false,\"reason\":\"unknown\"}\n", closed = "{\"ok\":false,\"reason\":\"closed\"}\n",
                    renewed = "{\"ok\":true}\n";
  using std::chrono::minutes;
  struct Step {
    const char* what;  // create, delete, expire, wait <minutes>, beat
    // For a wait step this holds the number of minutes as text; an expire step leaves it empty.
    const char* id;
    const char* answer;  // for beat
  };
  // "created again, then expired" shows that a create wipes the remembered disconnect: 10 minutes
  // is well within the hour, yet the answer is "unknown". The case of the hour has no expire step,
  // so the age of a disconnect is judged without a sweep: at 59 minutes it is still "closed", at
  // 60 it is "unknown".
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
    ManualClock clock;
    ServerRig s(clock.options());
    for (const auto& step : c.steps) {
      std::string what = step.what, path = std::string("/api/presence/sessions/") + step.id;
      if (what == "create") ASSERT_TRUE(s.parts.presence.create({step.id, "", ""}).ok()) << c.name;
      // A delete answers the same bytes as a renewed heartbeat, even for an id that is not in the
      // table or that no create would take.
      if (what == "delete") ASSERT_EQ(call(s.router, "DELETE", path).body, renewed) << c.name;
      if (what == "wait") clock.now += minutes(std::stoi(step.id));
      if (what == "expire") s.parts.presence.expire(clock.now);
      if (what != "beat") continue;
      std::string want = std::string(step.answer) == "unknown" ? unknown : std::string(step.answer) == "closed" ? closed : renewed;
      Answer a = call(s.router, "POST", path + "/heartbeat");
      // The status is 200 for unknown and closed sessions too, so a client has to read the body to
      // learn the outcome.
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_EQ(a.body, want) << c.name;
    }
  }
}

TEST(SessionHeartbeat, RecentDisconnectsAreBoundedInCount) {
  ManualClock clock;
  LogRing log;
  PresenceOptions three = clock.options();
  three.recentCloseCount = 3;
  Presence presence(log, three);
  // With room for three, the closes leave b, c, a after the second "a", and "d" then pushes out
  // "b". Had "a" kept its first place, it would have been the one to go.
  for (const char* id : {"a", "b", "c", "a", "d"}) presence.close(id);  // "a" again moves to the newest
  struct Case {
    const char* id;
    HeartbeatResult want;
  } cases[] = {{"a", HeartbeatResult::closed}, {"b", HeartbeatResult::unknown}, {"c", HeartbeatResult::closed},
               {"d", HeartbeatResult::closed}};
  for (const auto& c : cases) EXPECT_EQ(presence.heartbeat(c.id), c.want) << c.id;
  // The real bound: the oldest of 10,001 goes, the rest stay.
  Presence big(log, clock.options());
  // The bound is included in the loop, so one more id is closed than can be remembered and "c0" is
  // the one dropped. None of these ids was ever created, and each is remembered all the same.
  for (std::size_t i = 0; i <= kRecentCloses; ++i) big.close("c" + std::to_string(i));
  EXPECT_EQ(big.heartbeat("c0"), HeartbeatResult::unknown);
  EXPECT_EQ(big.heartbeat("c1"), HeartbeatResult::closed);
  EXPECT_EQ(big.heartbeat("c" + std::to_string(kRecentCloses)), HeartbeatResult::closed);
}
