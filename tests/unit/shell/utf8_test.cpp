// The one UTF-8 decoder: what it takes as a character, and how far an ill-formed sequence reaches.
#include <gtest/gtest.h>

#include "shell/utf8.h"

using namespace vesk;

TEST(Utf8, DecodesOneCharacterOrMeasuresWhatIsIllFormed) {
  struct Case {
    std::string bytes;
    char32_t codePoint;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC2\x85", 0x85, 2, true},
      {"\xE4\xB8\xAD!", 0x4E2D, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xAF", 0xFFFD, 2, false},          // overlong
      {"\xE0\x80\x80", 0xFFFD, 3, false},      // overlong
      {"\xF0\x80\x80\x80", 0xFFFD, 4, false},  // overlong
      {"\xED\xA0\x80", 0xFFFD, 3, false},      // a surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 4, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 4, false},
      {"\xE5\x8F", 0xFFFD, 1, false},          // cut short
      {"\xE5\x8F" "A", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},              // a stray continuation byte
      {"\xFF\x80", 0xFFFD, 1, false},
      {"\xF8\x80\x80\x80\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decodeUTF8(c.bytes, 0);
    EXPECT_EQ(got.codePoint, c.codePoint) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, EncodesEachLength) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"}, {0x85, "\xC2\x85"}, {0x4E2D, "\xE4\xB8\xAD"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& [cp, want] : cases) {
    std::string out;
    appendUTF8(out, cp);
    EXPECT_EQ(out, want) << static_cast<unsigned>(cp);
    EXPECT_EQ(decodeUTF8(out, 0).codePoint, cp);
  }
}
