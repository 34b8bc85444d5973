// Routing by pattern and cleaning request paths.
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/answers.h"
#include "shell/router.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(Router, CleansPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},          {"", "/"},          {"/a/./b", "/a/b"},  {"/a/../b", "/b"},   {"//a//b/", "/a/b/"},
      {"/../..", "/"},     {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"a", "/a"},         {"/api/x/", "/api/x/"},
      {"/a/.", "/a"},      {"/.", "/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cleanPath(in), want) << in;
    EXPECT_EQ(isCleanPath(in), in == want) << in;
  }
  for (const char* clean : {"/", "/a", "/a/", "/a/b.c/", "/..a/.b/c..", "/a b/%2e"}) EXPECT_TRUE(isCleanPath(clean)) << clean;
  for (const char* unclean : {"", "a", "//", "/a//", "/./", "/a/..", "/a/../", "/a/./b"}) EXPECT_FALSE(isCleanPath(unclean)) << unclean;
}

TEST(Router, MatchesExactSubtreeAndCatchAll) {
  Router r;
  auto tag = [](std::string t) { return [t](const Request&, Response& res) { res.body = t; }; };
  r.handle("/api/presence/sessions", tag("exact"));
  r.handle("/api/presence/sessions/", tag("subtree"));
  r.handle("/", tag("root"));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/presence/sessions", "exact"},     {"/api/presence/sessions/", "subtree"},
      {"/api/presence/sessions/x/heartbeat", "subtree"}, {"/api/presence/sessionsX", "root"},
      {"/anything", "root"},
  };
  for (const auto& [path, want] : cases) {
    Request req;
    req.method = "GET";
    req.path = path;
    Response res;
    r.serve(req, res);
    EXPECT_EQ(res.body, want) << path;
  }
  Request unclean;
  unclean.method = "POST";
  unclean.path = "/api//presence/./sessions";
  unclean.rawQuery = "a=1";
  Response res;
  r.serve(unclean, res);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/api/presence/sessions?a=1");
}

TEST(Router, ARouteMayBlockForSomeRequestsOnly) {
  Router r;
  auto none = [](const Request&, Response&) {};
  r.handle("/always", none, Blocking::Yes);
  r.handle("/never", none);
  r.handle("/sometimes", none, [](const Request& req) { return req.method == "GET"; });
  r.handle("/decides", none, [](const Request& req) {
    return Router::Decision{req.rawQuery.empty() ? Blocking::No : Blocking::Yes, nullptr};
  });
  r.handle("/fails", none, [](const Request&) -> Router::Decision { throw std::runtime_error("cannot tell"); });
  const struct {
    const char* method;
    const char* path;
    const char* query;
    bool blocks;
  } cases[] = {
      {"GET", "/always", "", true},       {"GET", "/never", "", false},      {"GET", "/sometimes", "", true},
      {"POST", "/sometimes", "", false},  {"GET", "//sometimes", "", false},  // redirected on the I/O thread
      {"GET", "/decides", "", false},     {"GET", "/decides", "q=1", true},
      {"GET", "/fails", "", true},  // left to the handler, off the I/O thread
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.rawQuery = c.query;
    EXPECT_EQ(r.plan(req).blocks(), c.blocks) << c.method << " " << c.path << "?" << c.query;
  }
}

TEST(Router, ADecisionsHandlerAnswersWithWhatTheDecisionRead) {
  Router r;
  int decided = 0;
  r.handle(
      "/page", [](const Request&, Response& res) { res.body = "own"; },
      [&decided](const Request& req) {
        ++decided;
        std::string read = "read " + req.rawQuery;  // what a handler would otherwise read again
        if (req.rawQuery.empty()) return Router::Decision{};
        return Router::Decision{Blocking::Yes, [read](const Request&, Response& res) { res.body = read; }};
      });
  r.handle("/fails", [](const Request&, Response& res) { res.body = "own"; },
           [](const Request&) -> Router::Decision { throw std::runtime_error("cannot tell"); });
  const struct {
    const char* path;
    const char* query;
    const char* body;
  } cases[] = {{"/page", "limit=5", "read limit=5"}, {"/page", "", "own"}, {"/fails", "x", "own"}};
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.rawQuery = c.query;
    Response res;
    r.serve(req, res);
    EXPECT_EQ(res.body, c.body) << c.path << "?" << c.query;
  }
  EXPECT_EQ(decided, 2);  // once per request of the route
}

TEST(Router, ARouteServesItsMethodsAndTheRouterRefusesTheRest) {
  Router r;
  auto ok = [](const Request&, Response& res) { writeJson(res, Json::map({{"ok", true}})); };
  r.handle("/any", ok);
  r.handle("/json", ok, Blocking::Yes).only({"GET", "HEAD"});
  r.handle("/empty", ok, Blocking::Yes).only({"POST"}, Refusal::Empty);
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    bool blocks;
  } cases[] = {
      {"PATCH", "/any", 200, "{\"ok\":true}\n", false},  {"GET", "/json", 200, "{\"ok\":true}\n", true},
      {"HEAD", "/json", 200, "{\"ok\":true}\n", true},   {"get", "/json", 405, "{\"ok\":false}\n", false},
      {"POST", "/json", 405, "{\"ok\":false}\n", false}, {"POST", "/empty", 200, "{\"ok\":true}\n", true},
      {"GET", "/empty", 405, "", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    r.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_TRUE(res.header("Allow").empty()) << c.method << " " << c.path;
    EXPECT_EQ(r.plan(req).blocks(), c.blocks) << c.method << " " << c.path;  // a refusal is answered at once
  }
}
