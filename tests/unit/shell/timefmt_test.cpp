// Time texts with their offset.
#include <gtest/gtest.h>

#include "shell/timefmt.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(TimeTexts, Rfc3339WithOffset) {
  EXPECT_EQ(rfc3339({2025, 3, 1, 14, 5, 9, 8 * 3600}), "2025-03-01T14:05:09+08:00");
  EXPECT_EQ(rfc3339({2025, 3, 1, 14, 5, 9, 0}), "2025-03-01T14:05:09Z");
  EXPECT_EQ(rfc3339({2025, 3, 1, 4, 5, 9, -(3 * 3600 + 30 * 60)}), "2025-03-01T04:05:09-03:30");
  EXPECT_EQ(clockStamp({2025, 3, 1, 9, 5, 7, 0}), "09:05:07");
}
