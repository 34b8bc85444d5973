// The Windows pieces that need no Windows: argument quoting, UTF-16 conversion, and the layout
// and contents of the records the tray hands to the system.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/client/desktop/windows/records.h"
#include "shell/utf16.h"

using namespace vesk;
using namespace vesk::client;

namespace {

// How the C runtime and CommandLineToArgvW split a command line (the arguments after the
// program; the program itself is taken up to its closing quote or the first blank).
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    program = line.substr(1, close - 1);
    i = close + 1;
  } else {
    i = line.find_first_of(" \t");
    program = line.substr(0, i);
  }
  out.push_back(program);
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    out.push_back(arg);
  }
  return out;
}

std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }

}  // namespace

TEST(QuoteArg, StandardWindowsRules) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--app=http://127.0.0.1:8766/", "--app=http://127.0.0.1:8766/"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {"Ставра 1", "\"Ставра 1\""},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(splitCommandLine("p " + quoteArg(c.arg)), (std::vector<std::string>{"p", c.arg})) << c.arg;
    all.push_back(c.arg);
  }
  std::vector<std::string> expected{R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(splitCommandLine(quoteArgs(expected[0], all)), expected);
  EXPECT_EQ(quoteArgs(R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
                      {"--app=http://127.0.0.1:8766/", "--window-size=1200,820"}),
            R"("C:\Program Files\Microsoft\Edge\Application\msedge.exe" --app=http://127.0.0.1:8766/ --window-size=1200,820)");
}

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

TEST(Win32Records, SizesAndOffsetsOf64BitWindows) {
  ASSERT_EQ(sizeof(void*), 8u);
  EXPECT_EQ(sizeof(point), 8u);
  EXPECT_EQ(sizeof(winMsg), 48u);
  EXPECT_EQ(offsetof(winMsg, WParam), 16u);
  EXPECT_EQ(offsetof(winMsg, Pt), 36u);
  EXPECT_EQ(offsetof(winMsg, LPrivate), 44u);
  EXPECT_EQ(sizeof(wndClassEx), 80u);
  EXPECT_EQ(offsetof(wndClassEx, LpfnWndProc), 8u);
  EXPECT_EQ(offsetof(wndClassEx, LpszClassName), 64u);
  EXPECT_EQ(sizeof(notifyIconData), 976u);
  EXPECT_EQ(offsetof(notifyIconData, HWnd), 8u);
  EXPECT_EQ(offsetof(notifyIconData, UCallbackMessage), 24u);
  EXPECT_EQ(offsetof(notifyIconData, SzTip), 40u);
  EXPECT_EQ(offsetof(notifyIconData, DwState), 296u);
  EXPECT_EQ(offsetof(notifyIconData, SzInfoTitle), 820u);
  EXPECT_EQ(offsetof(notifyIconData, DwInfoFlags), 948u);
  EXPECT_EQ(offsetof(notifyIconData, HBalloonIcon), 968u);
}

TEST(Win32Records, TrayDataForTheIcon) {
  notifyIconData d = trayDataFor(0x1234, 0x5678);
  EXPECT_EQ(d.CbSize, 976u);
  EXPECT_EQ(d.HWnd, 0x1234u);
  EXPECT_EQ(d.UID, 1u);
  EXPECT_EQ(d.UFlags, 7u);
  EXPECT_EQ(d.UCallbackMessage, 0x8001u);
  EXPECT_EQ(d.HIcon, 0x5678u);
  std::u16string tip(d.SzTip);
  EXPECT_EQ(tip, u"VESK Client Shell · 双击打开");
  EXPECT_EQ(tip.size(), 24u);
  // Everything else stays zero: no state, balloon, title, version, GUID or balloon icon.
  for (size_t i = 25; i < 128; ++i) EXPECT_EQ(d.SzTip[i], 0) << i;
  EXPECT_EQ(d.DwState | d.DwStateMask | d.UVersion | d.DwInfoFlags, 0u);
  EXPECT_EQ(d.HBalloonIcon, 0u);
  EXPECT_EQ(d.GuidItem.Data1, 0u);
  for (char16_t u : d.SzInfo) ASSERT_EQ(u, 0);
  for (char16_t u : d.SzInfoTitle) ASSERT_EQ(u, 0);
}

TEST(Win32Records, CopyUTF16IntoFixedFields) {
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
}
