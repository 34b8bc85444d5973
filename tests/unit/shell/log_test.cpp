// The log line's fixed form.
#include <gtest/gtest.h>

#include "shell/log.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(LogLine, HasTheFixedForm) {
  EXPECT_EQ(logLineText("2026/01/02 03:04:05", "no free port"), "2026/01/02 03:04:05 no free port\n");
  EXPECT_EQ(logLineText("2026/01/02 03:04:05", "ends\n"), "2026/01/02 03:04:05 ends\n");
  EXPECT_EQ(formatMessage("cache=%s exe-mode=%v", {"/tmp", false}), "cache=/tmp exe-mode=false");
  EXPECT_EQ(formatMessage("native window hwnd=%x n=%d", {std::uint64_t(0x1a2b), -3}), "native window hwnd=1a2b n=-3");
  EXPECT_EQ(formatMessage("100%% %s", {}), "100% %!s(MISSING)");
  EXPECT_TRUE(std::regex_match(logStampNow(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}
