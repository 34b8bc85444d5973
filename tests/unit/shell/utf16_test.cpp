// UTF-16 conversion.
#include <gtest/gtest.h>

#include "cmd/client/desktop/tray.h"
#include "shell/utf16.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

TEST(Utf16, RoundTripsAndReplacesWhatCannotBeCarried) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;  // the UTF-8 that the UTF-16 gives back
  } cases[] = {
      {"", u"", ""},
      {"VESK Client Shell", u"VESK Client Shell", "VESK Client Shell"},
      {"VESK-Ставра1 · 双击打开", u"VESK-Ставра1 · 双击打开", "VESK-Ставра1 · 双击打开"},
      {"\xF0\x9F\x98\x80!", units({0xD83D, 0xDE00, u'!'}), "\xF0\x9F\x98\x80!"},
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
      // Invalid bytes, one U+FFFD each: a stray byte, an overlong form, an encoded surrogate,
      // a cut sequence, a code point past U+10FFFF.
      {"a\xFF" "b", units({u'a', 0xFFFD, u'b'}), "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", units({0xFFFD, 0xFFFD}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", units({0xFFFD, 0xFFFD, 0xFFFD}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE5\x8F", units({0xFFFD, 0xFFFD}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUTF16u(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(toUTF8(c.utf16), c.back) << c.utf8;
    std::wstring w = toUTF16(c.utf8);
    EXPECT_EQ(std::u16string(w.begin(), w.end()), c.utf16) << c.utf8;
    EXPECT_EQ(toUTF8(w), c.back) << c.utf8;
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {units({0xD800}), "\xEF\xBF\xBD"},
      {units({0xD800, u'x'}), "\xEF\xBF\xBDx"},
      {units({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {units({u'a', 0xDFFF, u'b'}), "a\xEF\xBF\xBD" "b"},
      {units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUTF8(c.utf16), c.utf8);
}

TEST(Utf16, CopiesIntoFixedFieldsAsFarAsTheyHold) {
  struct Case {
    std::string text;
    std::u16string field;  // a 6-unit field that held "zzzzzz" before the copy
  } cases[] = {
      {"ab", units({u'a', u'b', 0, u'z', u'z', u'z'})},
      {"abcde", units({u'a', u'b', u'c', u'd', u'e', 0})},
      {"abcdefgh", u"abcdef"},  // cut: no terminator left
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00, 0, u'z', u'z', u'z'})},
      {std::string("a\0b", 3), u"zzzzzz"},  // cannot be converted: nothing copied
      {"", units({0, u'z', u'z', u'z', u'z', u'z'})},
  };
  for (const auto& c : cases) {
    char16_t field[6];
    std::fill(std::begin(field), std::end(field), u'z');
    copyUTF16(field, c.text);
    EXPECT_EQ(std::u16string(field, 6), c.field) << c.text;
  }
  // The tray's tip, in the 128 units of the notify-icon record's tip field: whole, and ended.
  char16_t tip[128];
  std::fill(std::begin(tip), std::end(tip), u'z');
  copyUTF16(tip, trayTipText);
  EXPECT_EQ(std::u16string(tip), u"VESK Client Shell · 双击打开");
}
