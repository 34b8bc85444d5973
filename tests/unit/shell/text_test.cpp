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

TEST(Text, LoggedValue) {
  struct Case {
    std::string in;
    std::size_t cap;
    std::string want;
  } cases[] = {
      {"plain ascii", 256, "plain ascii"},
      {"a\nb\rc\x7f", 256, "a\\x0ab\\x0dc\\x7f"},                     // C0 and DEL
      {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9", 256, "x\\u0085y\\u2028z\\u2029"},  // C1, U+2028, U+2029
      {"\xE4\xB8\xAD\xE6\x96\x87", 256, "\xE4\xB8\xAD\xE6\x96\x87"},  // other characters stay
      {"\xFF\xC3", 256, "\xFF\xC3"},                                   // stray bytes stay
      {std::string(300, 'a'), 10, "aaaaaaa\xE2\x80\xA6"},              // cut, with the mark
      {"aaaaaaaa\xE4\xB8\xAD", 10, "aaaaaaa\xE2\x80\xA6"},              // never inside a character
      {std::string(10, 'a'), 10, std::string(10, 'a')},                // exactly the cap: whole
      {"abcdefg\n", 10, "abcdefg\xE2\x80\xA6"},                        // an escape counts at its size
      {"\xED\xA0\x80\xC0\xAF\xF5\x80\x80\x80", 256, "\xED\xA0\x80\xC0\xAF\xF5\x80\x80\x80"},  // ill-formed: as is
      {"aaaaaa\xC0\x80" "bbb", 10, "aaaaaa\xE2\x80\xA6"},                  // and never cut inside either
  };
  for (const auto& c : cases) EXPECT_EQ(loggedValue(c.in, c.cap), c.want) << c.in;
}
