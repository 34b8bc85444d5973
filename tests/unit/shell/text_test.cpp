// Trimming white space, Unicode included.
#include <gtest/gtest.h>

#include "shell/text.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

TEST(Text, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  a b \r", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space and ideographic space
      {"\xE2\x80\x83y\xC2\x85", "y"},      // em space and next-line
      {"\xC0\xA0z", "\xC0\xA0z"},          // an overlong blank is not white space
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}
