// Windows argument quoting and UTF-16 conversion.
#include <gtest/gtest.h>

#include "shell/utf16.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::fixtures;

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
