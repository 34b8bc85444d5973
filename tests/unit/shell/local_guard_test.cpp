// The local-request guard: loopback hosts, origins, other sites, a proxy's names.
#include <gtest/gtest.h>

#include "shell/local_guard.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

// Checks which requests localRequestAllowed lets through, judged by path, headers and a list of
// extra host names. Each case builds a Request by hand, with no server or connection, and compares
// the yes or no answer. The first table varies Host and Origin with an empty list, the second
// keeps Host local and varies the Sec-Fetch headers, and the third compares requests with and
// without a list made by parseAllowedHosts. A request has to pass every check that applies to it:
// a good Host does not make up for a foreign Origin.
TEST(Router, LocalRequestGuard) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  // Names must be localhost or end in .localhost, in any letter case, with or without a final dot
  // or a port. Numeric addresses pass even when they are not loopback, but five groups of digits
  // make no address. An Origin has to match the Host down to the port, so 8766 against 8765 is
  // refused, as is the literal "null".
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
      {{{"Host", "[::1]x"}}, false},
      {{{"Host", "u@localhost:8765"}}, false},  // user information names no host
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}}, true},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "null"}}, false},
      {{{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8766"}}, false},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& h : c.headers) req.headers.push_back(h);
    // The failure message prints the first header's value, and the test for an empty list comes
    // first because one case has no headers to index.
    EXPECT_EQ(localRequestAllowed(req, {}), c.allowed) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

TEST(Router, OtherSitesMayOnlyOpenThePagesAtTopLevel) {
  struct Case {
    std::string path, site, mode, dest;
    bool allowed;
  };
  // Requests without Sec-Fetch headers, or marked "none" or "same-origin", pass. For "cross-site"
  // and "same-site" three things must hold together: the mode is navigate, the destination is
  // document, and the path is not under /api/. So "/" opened as a document passes, while the same
  // path in an iframe, or with no destination given, does not. Letter case in these values makes
  // no difference.
  const Case cases[] = {
      {"/api/server/gpus", "", "", "", true},  // curl, the client's server link, proxies
      {"/api/server/gpus", "none", "navigate", "document", true},
      {"/api/server/gpus", "same-origin", "cors", "empty", true},
      {"/api/server/gpus", "cross-site", "no-cors", "empty", false},
      {"/api/server/gpus", "cross-site", "navigate", "document", false},
      {"/api/presence/sessions/x/heartbeat", "same-site", "no-cors", "image", false},
      {"/api/presence/sessions/x/heartbeat", "Cross-Site", "navigate", "document", false},
      {"/", "cross-site", "navigate", "document", true},
      {"/", "cross-site", "navigate", "Document", true},
      {"/", "cross-site", "navigate", "iframe", false},  // another site framing the page
      {"/", "same-site", "navigate", "frame", false},
      {"/", "cross-site", "navigate", "", false},
      {"/", "cross-site", "no-cors", "document", false},
      {"/shared.css", "same-site", "no-cors", "style", false},
      {"/health", "same-site", "navigate", "document", true},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    // Host is local in every case, so the outcome depends on the path and the Sec-Fetch headers
    // alone.
    req.headers = {{"Host", "127.0.0.1:8765"}};
    // An empty field leaves the header out altogether, which is how a client that does not send it
    // looks, and not the same as sending it empty.
    if (!c.site.empty()) req.headers.emplace_back("Sec-Fetch-Site", c.site);
    if (!c.mode.empty()) req.headers.emplace_back("Sec-Fetch-Mode", c.mode);
    if (!c.dest.empty()) req.headers.emplace_back("Sec-Fetch-Dest", c.dest);
    EXPECT_EQ(localRequestAllowed(req, {}), c.allowed) << c.path << " " << c.site << " " << c.mode << " " << c.dest;
  }
}

TEST(Router, AllowedHostsLetAReverseProxyThrough) {
  // The input mixes what the parser has to tidy: spaces around names, a blank entry between
  // commas, capitals, a final dot and the brackets of an IPv6 address. Three names remain, in the
  // order given.
  auto allowed = parseAllowedHosts(" Vesk.Example.com, ,other.example. ,[FD00::1]");
  ASSERT_EQ(allowed, (std::vector<std::string>{"vesk.example.com", "other.example", "fd00::1"}));
  struct Case {
    std::string host, origin;
    bool withList, allowed;
  };
  // A listed name matches whole, so a subdomain of it is refused. An Origin on the list passes
  // even when Host is the local address, and its port is not compared: 8443 passes against 8765.
  // It must still be a bare http or https origin, so ftp or a trailing path is refused.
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
    // withList chooses between the parsed list and an empty one, so the same request can be tried
    // both ways: the first two cases differ in nothing else, and their answers are opposite.
    EXPECT_EQ(localRequestAllowed(req, c.withList ? allowed : std::vector<std::string>{}), c.allowed)
        << c.host << " " << c.origin << " " << c.withList;
  }
}
