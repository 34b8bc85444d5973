// Splitting a request target into its decoded path and raw query.
#include <gtest/gtest.h>

#include "shell/request.h"

using namespace vesk;

TEST(SplitTarget, DecodesThePathAndKeepsTheQueryAsSent) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/a%20b/%2F?x=%20&y", true, "/a b//", "x=%20&y"},
      {"/a?", true, "/a", ""},
      {"http://127.0.0.1:8765/api?q=1", true, "/api", "q=1"},
      {"https://example.org", true, "/", ""},
      {"/%41%4a%4A", true, "/AJJ", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/a%", false, "", ""},
      {"/ok?bad=%zz", true, "/ok", "bad=%zz"},
  };
  for (const auto& c : cases) {
    auto split = splitTarget(c.target);
    ASSERT_EQ(split.ok(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(split->path, c.path) << c.target;
    EXPECT_EQ(split->rawQuery, c.query) << c.target;
  }
}
