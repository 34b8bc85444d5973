// The paged session list: the ordered index beside the table, the query it reads, the filter and
// the page answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>

#include <map>

#include "cmd/server/presence.h"
#include "cmd/server/presence_routes.h"
#include "cmd/server/session_matcher.h"
#include "tests/unit/fixtures.h"
#include "tests/unit/server/server_rig.h"

using namespace vesk;
using namespace vesk::server;
using namespace vesk::fixtures;
using namespace vesk::server::rig;

namespace {

constexpr const char* kPath = "/api/presence/sessions";

Answer getList(const Router& router, const std::string& query) {
  Request req;
  req.method = "GET";
  req.path = kPath;
  req.rawQuery = query;
  req.target = req.path + (query.empty() ? "" : "?" + query);
  Response res;
  router.serve(req, res);
  return {res.status, res.body.empty() ? std::string(res.staticBody) : res.body};
}

std::uint64_t number(const Json& j) { return j.kind() == Json::Kind::Int ? static_cast<std::uint64_t>(j.integer()) : j.uinteger(); }

// A page answer read back: its keys, ids and counts.
struct pageRead {
  std::vector<std::string> keys;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::uint64_t total = 0;
  std::uint64_t matched = 0;
};

pageRead readPage(const Answer& a) {
  EXPECT_EQ(a.status, 200) << a.body;
  auto parsed = decodeFirstJson(a.body);
  if (!parsed.ok()) {
    ADD_FAILURE() << a.body;
    return {};
  }
  pageRead out;
  out.keys = keysOf(*parsed);
  for (const auto& s : parsed->find("sessions")->items()) {
    out.ids.push_back(s.stringMember("id"));
    out.names.push_back(s.stringMember("name"));
  }
  if (const Json* t = parsed->find("total")) out.total = number(*t);
  if (const Json* m = parsed->find("matched")) out.matched = number(*m);
  return out;
}

// The ids of the whole list (the table's map), sorted.
std::vector<std::string> sortedIds(Presence& presence) {
  std::vector<std::string> out;
  for (const Json& rec : listedSessions(presence)) out.push_back(rec.stringMember("id"));
  std::sort(out.begin(), out.end());
  return out;
}

// The ids of every page from the first (the table's ordered index), in the order sent.
std::vector<std::string> pagedIds(const Router& router) {
  std::vector<std::string> out;
  for (std::string after;;) {
    pageRead p = readPage(getList(router, "limit=1000&after=" + after));
    out.insert(out.end(), p.ids.begin(), p.ids.end());
    if (p.ids.size() < 1000) return out;
    after = p.ids.back();
  }
}

struct pageFixture {
  explicit pageFixture(std::size_t filterSlice = PresenceOptions{}.filterSlice) : s(withSlice(filterSlice)) {}
  static PresenceOptions withSlice(std::size_t slice) {
    PresenceOptions o;
    o.filterSlice = slice;
    return o;
  }
  ServerRig s;
  Presence& presence = s.parts.presence;
  std::map<std::string, SessionInfo> made;
  void create(const std::string& id, const std::string& name = "") {
    auto rec = presence.create({id, name, ""});
    ASSERT_TRUE(rec.ok()) << id;
    made[id] = *rec;
  }
  void close(const std::string& id) { presence.close(id); }
  pageRead page(const std::string& query) { return readPage(getList(s.router, query)); }
};

}  // namespace

TEST(SessionPage, PagingWalksTheWholeTableWhileItChanges) {
  pageFixture f;
  for (int i = 0; i < 60; i += 2) f.create("s" + std::to_string(100 + i));  // s100, s102, … s158
  std::set<std::string> removedAhead, createdAhead;
  std::vector<std::string> seen;
  std::string after;
  for (int round = 0;; ++round) {
    pageRead p = f.page("limit=7&after=" + after);
    EXPECT_EQ(p.total, f.presence.count());
    seen.insert(seen.end(), p.ids.begin(), p.ids.end());
    if (p.ids.size() < 7) break;
    after = p.ids.back();
    // Between pages: a record behind the cursor goes and one comes; one ahead goes, one comes, and
    // one between two ids already sent comes (the walk has passed it, so it is not sent).
    const int at = std::stoi(after.substr(1));
    f.close("s" + std::to_string(at - 2));
    f.create("s" + std::to_string(at - 1));
    const std::string gone = "s" + std::to_string(at + 4), made = "s" + std::to_string(at + 3);
    f.close(gone);
    removedAhead.insert(gone);
    createdAhead.erase(gone);
    f.create(made);
    createdAhead.insert(made);
    removedAhead.erase(made);
    ASSERT_LT(round, 40);
  }
  // Ascending with no repeat.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
  // No gap: every id present from start to end was sent, and every one created ahead of the
  // cursor; none removed before the cursor reached it.
  const std::set<std::string> got(seen.begin(), seen.end());
  for (int i = 0; i < 60; i += 2) {
    const std::string id = "s" + std::to_string(100 + i);
    if (!removedAhead.contains(id)) EXPECT_TRUE(got.contains(id)) << id;
  }
  for (const auto& id : createdAhead) EXPECT_TRUE(got.contains(id)) << id;
  for (const auto& id : removedAhead) EXPECT_FALSE(got.contains(id)) << id;
  EXPECT_EQ(pagedIds(f.s.router), sortedIds(f.presence));
}

TEST(SessionPage, AfterIsABoundInByteOrder) {
  pageFixture f;
  for (const char* id : {"b", "d", "d-", "d.x", "f", "B", "Z9"}) f.create(id);
  // Byte order: upper case before lower case, "d" before "d-" before "d.x".
  struct Case {
    const char* after;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"B", "Z9", "b", "d", "d-", "d.x", "f"}},
      {"A", {"B", "Z9", "b", "d", "d-", "d.x", "f"}},
      {"B", {"Z9", "b", "d", "d-", "d.x", "f"}},   // at an id
      {"Z", {"Z9", "b", "d", "d-", "d.x", "f"}},   // between ids
      {"d", {"d-", "d.x", "f"}},
      {"d-", {"d.x", "f"}},
      {"d.", {"d.x", "f"}},
      {"e", {"f"}},
      {"f", {}},                                   // the last id
      {"g", {}},                                   // past every id
      {"\xff", {}},
  };
  for (const auto& c : cases) {
    std::string raw;
    for (unsigned char ch : std::string(c.after)) {
      static const char* hex = "0123456789ABCDEF";
      raw += '%';
      raw += hex[ch >> 4];
      raw += hex[ch & 15];
    }
    pageRead p = f.page("after=" + raw);
    EXPECT_EQ(p.keys, (std::vector<std::string>{"matched", "ok", "sessions", "total"})) << c.after;
    EXPECT_EQ(p.ids, c.want) << c.after;
    EXPECT_EQ(p.total, 7u) << c.after;
    EXPECT_EQ(p.matched, 7u) << c.after;  // no filter: the whole table, not only what lies after
  }
}

TEST(SessionPage, FilterOnIdOrNameFoldingAsciiCase) {
  pageFixture f;
  f.create("alpha-1", "Build Host");
  f.create("BETA-2", "desk");
  f.create("gamma-3", "Büro 7");
  f.create("delta-4", "c++ box");
  f.create("host-5", "");
  f.create("eps-6", "BÜRO");
  struct Case {
    const char* query;
    std::vector<std::string> want;
    std::uint64_t matched;
  } cases[] = {
      {"q=beta", {"BETA-2"}, 1},                     // on the id, across case
      {"q=HOST", {"alpha-1", "host-5"}, 2},          // on the name and on the id
      {"q=build+host", {"alpha-1"}, 1},              // '+' is a space
      {"q=c%2B%2B", {"delta-4"}, 1},                 // %2B a plus
      {"q=b%C3%BCro", {"gamma-3"}, 1},               // bytes past ASCII match as they are…
      {"q=B%C3%9CRO", {"eps-6"}, 1},                 // …and are not folded: Ü is not ü
      {"q=-", {"BETA-2", "alpha-1", "delta-4", "eps-6", "gamma-3", "host-5"}, 6},
      {"q=a-&limit=2", {"BETA-2", "alpha-1"}, 4},                   // matched counts past the page
      {"q=a-&after=BETA-2", {"alpha-1", "delta-4", "gamma-3"}, 4},  // and before `after`
      {"q=nothing", {}, 0},
      {"q=1d", {}, 0},                               // not across the id and the name
      {"q=", {"BETA-2", "alpha-1", "delta-4", "eps-6", "gamma-3", "host-5"}, 6},  // empty: no filter
  };
  for (const auto& c : cases) {
    pageRead p = f.page(c.query);
    EXPECT_EQ(p.ids, c.want) << c.query;
    EXPECT_EQ(p.matched, c.matched) << c.query;
    EXPECT_EQ(p.total, 6u) << c.query;
  }
}

TEST(SessionPage, MatcherFindsEveryOccurrenceANaiveSearchFinds) {
  struct Case {
    const char* hay;
    const char* needle;
    bool want;
  } cases[] = {
      {"aaab", "aab", true},  {"abcabcabd", "abcabd", true}, {"xxabababc", "ababc", true},
      {"ababab", "abac", false}, {"", "a", false}, {"a", "", true}, {"ab", "abc", false}, {"AbC", "aBc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionMatcher(c.needle).holds(c.hay), c.want) << c.hay << " / " << c.needle;
  // Small alphabets make borders common: every restart of the search is exercised.
  std::mt19937 rng(7);
  auto text = [&](std::size_t most) {
    std::string s(rng() % (most + 1), ' ');
    for (char& ch : s) ch = "aAbB"[rng() % 4];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string hay = text(12), needle = text(5);
    std::string foldedHay = hay, foldedNeedle = needle;
    for (std::string* s : {&foldedHay, &foldedNeedle})
      for (char& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(SessionMatcher(needle).holds(hay), foldedHay.find(foldedNeedle) != std::string::npos)
        << hay << " / " << needle;
  }
}

TEST(SessionPage, QueryBoundsAndRefusals) {
  pageFixture f;
  for (int i = 0; i < 1200; ++i) f.create("p" + std::to_string(10000 + i));
  const std::string limitError = "{\"error\":\"limit must be a whole number from 1 to 1000\",\"ok\":false}\n";
  const std::string qError = "{\"error\":\"q is longer than 256 bytes\",\"ok\":false}\n";
  const std::string q256(256, 'x'), q257(257, 'x');
  std::string q256Encoded;
  for (int i = 0; i < 256; ++i) q256Encoded += "%78";
  struct Case {
    std::string query;
    int status;
    std::size_t count;  // sessions on the page, for a 200
    std::string error;  // the body, for a 400
  } cases[] = {
      {"after=", 200, 200, ""},  // limit absent: 200
      {"limit=1", 200, 1, ""},
      {"limit=1000", 200, 1000, ""},
      {"limit=007", 200, 7, ""},
      {"limit=5&limit=x", 200, 5, ""},  // the first of a repeated name counts
      {"lim%69t=3", 200, 3, ""},         // names are decoded too
      {"limit=0", 400, 0, limitError},
      {"limit=1001", 400, 0, limitError},
      {"limit=99999999999999999999999", 400, 0, limitError},
      {"limit=-1", 400, 0, limitError},
      {"limit=%2B5", 400, 0, limitError},
      {"limit=+5", 400, 0, limitError},  // a space, then 5
      {"limit=5%20", 400, 0, limitError},
      {"limit=", 400, 0, limitError},
      {"limit", 400, 0, limitError},
      {"limit=1e2", 400, 0, limitError},
      {"limit=0x10", 400, 0, limitError},
      {"limit=2.5", 400, 0, limitError},
      {"q=" + q256, 200, 0, ""},
      {"q=" + q256Encoded, 200, 0, ""},  // counted once decoded
      {"q=" + q257, 400, 0, qError},
      {"q=" + q257 + "&limit=0", 400, 0, limitError},
  };
  for (const auto& c : cases) {
    Answer a = getList(f.s.router, c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(a.body, c.error) << c.query;
      continue;
    }
    pageRead p = readPage(a);
    EXPECT_EQ(p.ids.size(), c.count) << c.query;
    EXPECT_EQ(p.total, 1200u) << c.query;
  }
}

TEST(SessionPage, WithoutPagingParametersTheListIsUnchanged) {
  pageFixture f;
  for (int i = 0; i < 50; ++i) f.create("w" + std::to_string(i), "n" + std::to_string(i));
  const std::string whole = *f.presence.listAnswer();
  for (const char* query : {"", "foo=1", "&&", "Limit=5", "q2=x", "after2=", "=q"}) {
    Answer a = getList(f.s.router, query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.body, whole) << query;
  }
  // A page's records are the list's own pieces.
  Answer page = getList(f.s.router, "limit=1000");
  auto parsed = decodeFirstJson(page.body);
  ASSERT_TRUE(parsed.ok());
  for (const auto& s : parsed->find("sessions")->items()) {
    std::string piece;
    appendSessionJson(piece, f.made.at(s.stringMember("id")));
    EXPECT_NE(page.body.find(piece), std::string::npos) << piece;
  }
  EXPECT_TRUE(page.body.starts_with("{\"matched\":50,\"ok\":true,\"sessions\":[{\"id\":\"w0\","));
  EXPECT_TRUE(page.body.ends_with("}],\"total\":50}\n"));
  // An empty table.
  ServerRig empty;
  const Router& router = empty.router;
  EXPECT_EQ(getList(router, "q=x").body, "{\"matched\":0,\"ok\":true,\"sessions\":[],\"total\":0}\n");
  EXPECT_EQ(getList(router, "limit=5").body, "{\"matched\":0,\"ok\":true,\"sessions\":[],\"total\":0}\n");
}

TEST(SessionPage, TheIndexFollowsEveryChangeOfTheTable) {
  ManualClock clock;
  ServerRig s(clock.options());
  Presence& presence = s.parts.presence;
  std::mt19937 rng(11);
  // A random run of creates (new ids and replacements), closes, heartbeats and expiries; after each
  // step the pages (the ordered index) hold exactly the whole list's ids (the map).
  for (int step = 0; step < 3000; ++step) {
    const std::string id = "r" + std::to_string(rng() % 200);
    switch (rng() % 6) {
      case 0:
      case 1:
        ASSERT_TRUE(presence.create({id, "name" + std::to_string(step), ""}).ok());
        break;
      case 2:
        presence.close(id);
        break;
      case 3:
        presence.heartbeat(id);
        break;
      case 4:
        clock.now += std::chrono::minutes(1);
        break;
      case 5:
        presence.expire(clock.now);
        break;
    }
    ASSERT_EQ(pagedIds(s.router), sortedIds(presence)) << "after step " << step;
  }
  // A replaced record is listed once, with what replaced it.
  ASSERT_TRUE(presence.create({"r1", "first", ""}).ok());
  ASSERT_TRUE(presence.create({"r1", "second", ""}).ok());
  pageRead p = readPage(getList(s.router, "q=r1&limit=1000"));
  auto at = std::find(p.ids.begin(), p.ids.end(), "r1");
  ASSERT_NE(at, p.ids.end());
  EXPECT_EQ(p.names[at - p.ids.begin()], "second");
  EXPECT_EQ(std::count(p.ids.begin(), p.ids.end(), "r1"), 1);
  // Everything expired: the index is empty with the table.
  clock.now += kSessionIdleLimit;
  presence.expire(clock.now);
  EXPECT_TRUE(pagedIds(s.router).empty());
  EXPECT_EQ(getList(s.router, "limit=5").body, "{\"matched\":0,\"ok\":true,\"sessions\":[],\"total\":0}\n");
}

TEST(SessionPage, AFilteredWalkInSlicesMissesAndRepeatsNothing) {
  auto fill = [](pageFixture& f) {
    for (int i = 0; i < 300; ++i) f.create("k" + std::to_string(1000 + i), i % 3 ? "odd" : "Third");
  };
  std::vector<std::string> want;
  for (int i = 0; i < 300; i += 3) want.push_back("k" + std::to_string(1000 + i));
  // Slices of one record and of many give the same page.
  for (std::size_t slice : {1u, 2u, 7u, 4096u}) {
    pageFixture f(slice);
    fill(f);
    pageRead p = f.page("q=third&limit=1000");
    EXPECT_EQ(p.ids, want) << slice;
    EXPECT_EQ(p.matched, 100u) << slice;
    p = f.page("q=THIRD&limit=10&after=k1100");
    EXPECT_EQ(p.ids, std::vector<std::string>(want.begin() + 34, want.begin() + 44)) << slice;
    EXPECT_EQ(p.matched, 100u) << slice;
  }
  // While other ids come and go between the slices, every id present throughout is sent once.
  pageFixture f(1);
  fill(f);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      const std::string id = "k" + std::to_string(1000 + (i * 7) % 300) + "x";
      if (i % 2) f.presence.close(id);
      else (void)f.presence.create({id, "Third", ""});
    }
  });
  for (int round = 0; round < 20; ++round) {
    pageRead p = f.page("q=third&limit=1000");
    std::vector<std::string> stable;
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
      if (i) ASSERT_LT(p.ids[i - 1], p.ids[i]);
      if (!p.ids[i].ends_with("x")) stable.push_back(p.ids[i]);
    }
    ASSERT_EQ(stable, want);
  }
  stop = true;
  churn.join();
}

TEST(SessionPage, TheQueryIsReadOnceWhereTheRequestIsPlaced) {
  pageFixture f;
  for (const char* id : {"a", "b", "c"}) f.create(id);
  auto request = [](const char* method, std::string query) {
    Request req;
    req.method = method;
    req.path = kPath;
    req.rawQuery = std::move(query);
    req.target = req.path + "?" + req.rawQuery;
    return req;
  };
  struct Case {
    const char* method;
    const char* query;
    Blocking blocking;
    const char* answer;  // the start of what the decision's handler sends, "" for none
  } cases[] = {
      {"POST", "", Blocking::No, ""},  // a create: the route's own handler
      {"GET", "", Blocking::Yes, "{\"ok\":true,\"sessions\":["},  // the kept list is out of date
      {"GET", "", Blocking::No, "{\"ok\":true,\"sessions\":["},   // and now it is not
      {"GET", "limit=2", Blocking::No, "{\"matched\":3,"},
      {"GET", "q=b", Blocking::Yes, "{\"matched\":1,"},             // a filter walks the whole table
      {"GET", "limit=0", Blocking::No, "{\"error\":\"limit must be"},  // a refusal costs nothing
  };
  for (const auto& c : cases) {
    Router::Decision d = decideSessions(f.presence, request(c.method, c.query));
    EXPECT_EQ(d.blocking, c.blocking) << c.method << " " << c.query;
    ASSERT_EQ(bool(d.handler), *c.answer != '\0') << c.method << " " << c.query;
    if (!d.handler) continue;
    // The handler answers what was decided, whatever request it is then given.
    Response res;
    d.handler(request("GET", "q=nothing-at-all"), res);
    const std::string body = res.body.empty() ? std::string(res.staticBody) : res.body;
    EXPECT_TRUE(body.starts_with(c.answer)) << c.query << ": " << body;
  }
}
