#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "shell/flags.h"
#include "shell/local_guard.h"
#include "shell/request.h"
#include "shell/router.h"
#include "shell/serving.h"
#include "shell/static_files.h"
#include "shell/httpclient.h"
#include "shell/json.h"
#include "shell/json_members.h"
#include "shell/log.h"
#include "shell/timefmt.h"

using namespace vesk;

TEST(JsonWriter, EncodesByTheWireRules) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {Json::map({{"ok", true}, {"error", "x"}, {"a", 1}}), R"({"a":1,"error":"x","ok":true})"},
      {Json::record({{"ok", true}, {"error", "x"}, {"a", 1}}), R"({"ok":true,"error":"x","a":1})"},
      {Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {Json("a\xE2\x80\xA8" "b\xE2\x80\xA9"), R"("a\u2028b\u2029")"},
      {Json(std::string("bad\xFF\xC3(ok")), R"("bad\ufffd\ufffd(ok")"},
      {Json(std::string("\xED\xA0\x80")), R"("\ufffd\ufffd\ufffd")"},  // a lone surrogate is invalid UTF-8
      {Json("quote\" back\\ nl\n tab\t \x01"), R"("quote\" back\\ nl\n tab\t \u0001")"},
      {Json("中文 · é"), "\"中文 · é\""},
      {Json(-42), "-42"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.0), "1"},
      {Json(0.1), "0.1"},
      {Json(123456789.0), "123456789"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json::array(), "[]"},
      {Json::map(), "{}"},
      {Json(), "null"},
      {Json::map({{"events", Json::array({"a", "b"})}, {"n", Json()}}), R"({"events":["a","b"],"n":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.value), c.want);
}

TEST(JsonWriter, MapSetReplacesAndRecordKeepsOrder) {
  Json m = Json::map();
  m.set("b", 1).set("a", 2).set("b", 3);
  EXPECT_EQ(encodeJSON(m), R"({"a":2,"b":3})");
}

TEST(JsonReader, ReadsTheFirstValueLeniently) {
  auto r = decodeFirstJSON(R"( {"id":" x ","name":5,"id":"y"} trailing garbage)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.stringMember("id"), "y");  // a later duplicate wins
  EXPECT_EQ(r.value.stringMember("name"), "");
  EXPECT_EQ(r.value.stringMember("kind"), "");

  struct Fail {
    std::string text, error;
  };
  for (const auto& f : {Fail{"", "EOF"}, Fail{" \r\n\t", "EOF"}, Fail{"{", "unexpected EOF"}, Fail{"nope", ""}}) {
    auto p = decodeFirstJSON(f.text);
    EXPECT_FALSE(p.ok) << f.text;
    if (!f.error.empty()) EXPECT_EQ(p.error, f.error);
    EXPECT_FALSE(p.error.empty());
  }
}

TEST(JsonReader, SurvivesDeepNestingAndKeepsInvalidBytesForTheWriter) {
  std::string deep(100000, '[');
  auto r = decodeFirstJSON(deep + std::string(100000, ']'));
  EXPECT_FALSE(r.ok);
  std::string ok = std::string(400, '[') + std::string(400, ']');
  EXPECT_TRUE(decodeFirstJSON(ok).ok);
  auto bad = decodeFirstJSON("\"a\xFF\"");
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(encodeJSON(bad.value), R"("a\ufffd")");
}

TEST(JsonMembers, KeepsTheWantedStringsAndSkipsTheRest) {
  struct Case {
    std::string body;
    std::string id, name;
  };
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const Case cases[] = {
      {R"({"id":"a","name":"n"})", "a", "n"},
      {R"( {"name":"n","id":"a"} trailing garbage)", "a", "n"},
      {R"({"id":"a","id":"b"})", "b", ""},
      {R"({"id":"a","id":7})", "", ""},  // a later non-string member wins
      {R"({"\u0069d":"escaped key"})", "escaped key", ""},
      {R"({"id":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", ""},  // a surrogate pair
      {R"({"id":"\udc00"})", "\xEF\xBF\xBD", ""},             // a lone low surrogate
      {R"({"id":"a\ud800b"})", "a\xEF\xBF\xBD" "b", ""},      // a lone high surrogate
      {R"({"id":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80", ""},
      {R"({"id":"x\n\t\"\\\/"})", "x\n\t\"\\/", ""},
      {"{\"id\":\"raw\xFF\"}", "raw\xFF", ""},  // kept for the writer to replace
      {R"({"other":)" + deep + R"(,"id":"after deep nesting"})", "after deep nesting", ""},
      {R"({"o":{"id":"inner","a":[1,-2.5e+3,0.5E-1,true,false,null,{},[]]},"id":"outer"})", "outer", ""},
      {R"({})", "", ""},
      {R"(["id","a"])", "", ""},
      {R"("id")", "", ""},
      {"", "", ""},
      {"  ", "", ""},
      // A syntax error anywhere in the first value discards it whole.
      {R"({"id":"a","x":[1,2})", "", ""},
      {R"({"id":"a","x":01})", "", ""},
      {R"({"id":"a","x":1.})", "", ""},
      {R"({"id":"a","x":-})", "", ""},
      {R"({"id":"a","x":tru})", "", ""},
      {R"({"id":"a","x":"\q"})", "", ""},
      {R"({"id":"a","x":"\u12"})", "", ""},
      {"{\"id\":\"a\",\"x\":\"\x01\"}", "", ""},
      {R"({"id":"a",})", "", ""},
      {R"({"id":"a")", "", ""},
      {R"({"id" "a"})", "", ""},
      {R"({"id":"a"} )", "a", ""},
      {std::string(100, '['), "", ""},
  };
  for (const auto& c : cases) {
    auto got = readStringMembers(c.body, {"id", "name"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], c.id) << c.body.substr(0, 80);
    EXPECT_EQ(got[1], c.name) << c.body.substr(0, 80);
  }
}

TEST(Flags, ReadsTheCommandLineLikeGo) {
  FlagSpec spec{"prog", 8766, "headless mode for tests"};
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::int64_t port;
    bool noBrowser;
    std::string error;  // first line for errors
  };
  using O = FlagParse::Outcome;
  const Case cases[] = {
      {{}, O::Ok, 8766, false, ""},
      {{"-port", "9000"}, O::Ok, 9000, false, ""},
      {{"--port=9001", "--no-browser"}, O::Ok, 9001, true, ""},
      {{"-no-browser=false", "-port=0x10"}, O::Ok, 16, false, ""},
      {{"-no-browser=T"}, O::Ok, 8766, true, ""},
      {{"-port=1_000"}, O::Error, 0, false, "invalid value \"1_000\" for flag -port: parse error"},
      {{"-port=0o17"}, O::Ok, 15, false, ""},
      {{"stop", "-port=1"}, O::Ok, 8766, false, ""},
      {{"--", "-port=1"}, O::Ok, 8766, false, ""},
      {{"-", "-port=1"}, O::Ok, 8766, false, ""},
      {{"-no-browser", "x", "-port=1"}, O::Ok, 8766, true, ""},
      {{"-h"}, O::Help, 0, false, ""},
      {{"--help"}, O::Help, 0, false, ""},
      {{"-port"}, O::Error, 0, false, "flag needs an argument: -port"},
      {{"-port", "abc"}, O::Error, 0, false, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, O::Error, 0, false,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-no-browser=maybe"}, O::Error, 0, false, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"-verbose"}, O::Error, 0, false, "flag provided but not defined: -verbose"},
      {{"---port=1"}, O::Error, 0, false, "bad flag syntax: ---port=1"},
      {{"-=1"}, O::Error, 0, false, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args, spec);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome == O::Ok) {
      EXPECT_EQ(r.flags.port, c.port) << label;
      EXPECT_EQ(r.flags.noBrowser, c.noBrowser) << label;
    } else if (c.outcome == O::Error) {
      EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.error) << label;
      EXPECT_NE(r.message.find("Usage of prog:"), std::string::npos);
    } else {
      EXPECT_EQ(r.message, usageText(spec));
    }
  }
  EXPECT_EQ(usageText(spec),
            "Usage of prog:\n  -no-browser\n    \theadless mode for tests\n  -port int\n    \tlocal port (default 8766)\n");
}

TEST(JsonReader, ReadsNumbersToTheNearestDouble) {
  // Each text is the shortest form of its double, so reading and writing gives it back.
  for (const char* text : {"1.8888888888888887e+99", "0.1", "5e-324", "1.7976931348623157e+308",
                           "2.2250738585072014e-308", "9007199254740993.5", "123.456", "1e-7"}) {
    auto r = decodeFirstJSON(text);
    ASSERT_TRUE(r.ok) << text;
    EXPECT_EQ(r.value.number(), std::strtod(text, nullptr)) << text;
  }
  auto r = decodeFirstJSON("[1.8888888888888887e+99]");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(encodeJSON(r.value), "[1.8888888888888887e+99]");
}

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

TEST(Router, LocalRequestGuard) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:8765"}}, true},
      {{{"Host", "localhost:8765"}}, true},
      {{{"Host", "LOCALHOST"}}, true},
      {{{"Host", "app.localhost:1"}}, true},
      {{{"Host", "localhost."}}, true},
      {{{"Host", "[::1]:8765"}}, true},
      {{{"Host", "10.0.0.5:8765"}}, true},
      {{}, false},
      {{{"Host", ""}}, false},
      {{{"Host", "evil.example"}}, false},
      {{{"Host", "evil.example:8765"}}, false},
      {{{"Host", "localhost.evil.example"}}, false},
      {{{"Host", "1.2.3.4.5"}}, false},
      {{{"Host", "[zz]:1"}}, false},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}}, true},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "null"}}, false},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8766"}}, false},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& h : c.headers) req.headers.push_back(h);
    EXPECT_EQ(localRequestAllowed(req, {}), c.allowed) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

TEST(Router, OtherSitesMayOnlyNavigateToThePages) {
  struct Case {
    std::string path, site, mode;
    bool allowed;
  };
  const Case cases[] = {
      {"/api/server/gpus", "", "", true},  // curl, the client's server link, proxies
      {"/api/server/gpus", "none", "navigate", true},
      {"/api/server/gpus", "same-origin", "cors", true},
      {"/api/server/gpus", "cross-site", "no-cors", false},
      {"/api/server/gpus", "cross-site", "navigate", false},
      {"/api/presence/sessions/x/heartbeat", "same-site", "no-cors", false},
      {"/api/presence/sessions/x/heartbeat", "Cross-Site", "navigate", false},
      {"/", "cross-site", "navigate", true},
      {"/", "cross-site", "no-cors", false},
      {"/shared.css", "same-site", "no-cors", false},
      {"/health", "same-site", "navigate", true},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    req.headers = {{"Host", "127.0.0.1:8765"}};
    if (!c.site.empty()) req.headers.emplace_back("Sec-Fetch-Site", c.site);
    if (!c.mode.empty()) req.headers.emplace_back("Sec-Fetch-Mode", c.mode);
    EXPECT_EQ(localRequestAllowed(req, {}), c.allowed) << c.path << " " << c.site << " " << c.mode;
  }
}

TEST(Router, AllowedHostsLetAReverseProxyThrough) {
  auto allowed = parseAllowedHosts(" Vesk.Example.com, ,other.example. ,[FD00::1]");
  ASSERT_EQ(allowed, (std::vector<std::string>{"vesk.example.com", "other.example", "fd00::1"}));
  struct Case {
    std::string host, origin;
    bool withList, allowed;
  };
  const Case cases[] = {
      {"vesk.example.com", "", false, false},
      {"vesk.example.com", "", true, true},
      {"VESK.example.com:443", "", true, true},
      {"other.example.", "", true, true},
      {"evil.example", "", true, false},
      {"sub.vesk.example.com", "", true, false},
      {"vesk.example.com", "https://vesk.example.com", true, true},
      {"127.0.0.1:8765", "https://vesk.example.com", true, true},  // a proxy that rewrites Host
      {"127.0.0.1:8765", "https://vesk.example.com:8443", true, true},
      {"127.0.0.1:8765", "https://vesk.example.com", false, false},
      {"127.0.0.1:8765", "https://evil.example", true, false},
      {"127.0.0.1:8765", "ftp://vesk.example.com", true, false},
      {"127.0.0.1:8765", "https://vesk.example.com/x", true, false},
      {"vesk.example.com", "http://evil.example", true, false},
      {"127.0.0.1:8765", "https://[fd00::1]:8443", true, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = "/api/server/action";
    req.headers = {{"Host", c.host}};
    if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(localRequestAllowed(req, c.withList ? allowed : std::vector<std::string>{}), c.allowed)
        << c.host << " " << c.origin << " " << c.withList;
  }
}

TEST(FileServer, ServesIndexRedirectsAndRanges) {
  static const std::vector<EmbeddedFile> files = {{"web/client/index.html", "0123456789"}};
  AssetTree tree(files);
  std::string err;
  auto page = tree.sub("web/client", &err);
  ASSERT_TRUE(page);
  EXPECT_FALSE(tree.sub("web/nothing", &err));
  EXPECT_FALSE(err.empty());
  Handler h = fileServer(*page);
  struct Case {
    std::string path, range;
    int status;
    std::string body, location, contentRange;
  };
  const Case cases[] = {
      {"/", "", 200, "0123456789", "", ""},
      {"/index.html", "", 301, "", "./", ""},
      {"/missing.js", "", 404, "404 page not found\n", "", ""},
      {"/", "bytes=2-4", 206, "234", "", "bytes 2-4/10"},
      {"/", "bytes=7-", 206, "789", "", "bytes 7-9/10"},
      {"/", "bytes=-3", 206, "789", "", "bytes 7-9/10"},
      {"/", "bytes=5-100", 206, "56789", "", "bytes 5-9/10"},
      {"/", "bytes=0-1,4-5", 200, "0123456789", "", ""},
      {"/", "bytes=20-30", 416, "invalid range: failed to overlap\n", "", "bytes */10"},
      {"/", "items=1-2", 416, "invalid range\n", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    if (!c.range.empty()) req.headers.push_back({"Range", c.range});
    Response res;
    h(req, res);
    std::string body = res.body.empty() ? std::string(res.staticBody) : res.body;
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.range;
    if (c.status != 301) EXPECT_EQ(body, c.body) << c.path << " " << c.range;
    EXPECT_EQ(res.header("Location"), c.location);
    EXPECT_EQ(res.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(res.header("Last-Modified"), "");
    EXPECT_EQ(res.header("Cache-Control"), "");
  }
}

TEST(LogLine, HasTheFixedForm) {
  EXPECT_EQ(logLineText("2026/01/02 03:04:05", "no free port"), "2026/01/02 03:04:05 no free port\n");
  EXPECT_EQ(logLineText("2026/01/02 03:04:05", "ends\n"), "2026/01/02 03:04:05 ends\n");
  EXPECT_EQ(formatMessage("cache=%s exe-mode=%v", {"/tmp", false}), "cache=/tmp exe-mode=false");
  EXPECT_EQ(formatMessage("native window hwnd=%x n=%d", {std::uint64_t(0x1a2b), -3}), "native window hwnd=1a2b n=-3");
  EXPECT_EQ(formatMessage("100%% %s", {}), "100% %!s(MISSING)");
  EXPECT_TRUE(std::regex_match(logStampNow(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

TEST(TimeTexts, Rfc3339WithOffset) {
  EXPECT_EQ(rfc3339({2025, 3, 1, 14, 5, 9, 8 * 3600}), "2025-03-01T14:05:09+08:00");
  EXPECT_EQ(rfc3339({2025, 3, 1, 14, 5, 9, 0}), "2025-03-01T14:05:09Z");
  EXPECT_EQ(rfc3339({2025, 3, 1, 4, 5, 9, -(3 * 3600 + 30 * 60)}), "2025-03-01T04:05:09-03:30");
  EXPECT_EQ(clockStamp({2025, 3, 1, 9, 5, 7, 0}), "09:05:07");
}

TEST(PortSearch, SkipsPortsOutsideTheRange) {
  auto l = portSearch(65530);
  if (l) EXPECT_GE(l->port, 65530);
  EXPECT_FALSE(portSearch(70000));
  EXPECT_EQ(uiAddress(8766), "http://127.0.0.1:8766/");
}

TEST(HttpClient, ParsesAddresses) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, port, target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/health", true, "127.0.0.1", "8765", "/health"},
      {"https://host:9000/api?x=1#frag", true, "host", "9000", "/api?x=1"},
      {"http://example.com", true, "example.com", "80", "/"},
      {"https://example.com?q", true, "example.com", "443", "/?q"},
      {"http://[::1]:8765/health", true, "::1", "8765", "/health"},
      {"http://HTTP://host/health", false, "", "", ""},
      {"http:/health", false, "", "", ""},
      {"http://my host:1/", false, "", "", ""},
      {"http://host:99999/", false, "", "", ""},
      {"ftp://host/", false, "", "", ""},
      {"http://:80/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto u = parseURL(c.url, &err);
    EXPECT_EQ(u.has_value(), c.ok) << c.url << " " << err;
    if (u) {
      EXPECT_EQ(u->host, c.host);
      EXPECT_EQ(u->port, c.port);
      EXPECT_EQ(u->target, c.target);
    } else {
      EXPECT_EQ(err.rfind("parse \"" + c.url + "\": ", 0), 0u) << err;
    }
  }
  auto refused = httpCall({"GET", "http://127.0.0.1:1/health", std::nullopt, std::chrono::milliseconds(1000), true});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("Get \"http://127.0.0.1:1/health\": ", 0), 0u) << refused.error;
}
