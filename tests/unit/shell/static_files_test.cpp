// The file server over the embedded pages: index, redirects, ranges.
#include <gtest/gtest.h>

#include "shell/static_files.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(FileServer, ServesIndexRedirectsAndRanges) {
  static const std::vector<EmbeddedFile> files = {{"web/client/index.html", "0123456789"}};
  AssetTree tree(files);
  auto page = tree.sub("web/client");
  ASSERT_TRUE(page);
  auto nothing = tree.sub("web/nothing");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "sub web/nothing: file does not exist");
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
    // No answer of the page folder may be shown inside another page's frame.
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << c.path;
    EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'none'") << c.path;
  }
}
