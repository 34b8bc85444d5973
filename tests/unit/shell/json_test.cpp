// The JSON writer and lenient reader, and reading only the wanted members.
#include <gtest/gtest.h>

#include "shell/json.h"
#include "shell/json_members.h"
#include "tests/unit/fixtures.h"

using namespace vesk;
using namespace vesk::fixtures;

// Checks JSON reading and writing against fixed tables of text and expected results. Text goes
// through decodeFirstJson, which yields either a Json tree or an error, and trees go through
// encodeJson, whose output is compared byte for byte. readStringMembers is tested apart from
// these: it takes the body and a list of names and returns just those strings, with no tree handed
// back. The cases share no state, so they can run in any order.
TEST(JsonReaderScale, ManyKeysKeepTheLastOfEach) {
  std::string body = "{";
  const int n = 100000;
  // The remainder gives every key two values, i and i + 50000, so k7 is first 7 and later 50007,
  // and the later one must win. That leaves 50000 distinct keys, and "action" makes 50001. Each
  // entry ends in a comma because "action" always follows.
  for (int i = 0; i < n; ++i) body += "\"k" + std::to_string(i % 50000) + "\":" + std::to_string(i) + ",";
  body += "\"action\":\"x\"}";
  auto r = decodeFirstJson(body);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->members().size(), 50001u);
  const Json* k7 = r->find("k7");
  ASSERT_TRUE(k7);
  EXPECT_EQ(k7->integer(), 50007);
  EXPECT_EQ(r->stringMember("action"), "x");
}

TEST(JsonWriter, EncodesByTheWireRules) {
  struct Case {
    Json value;
    std::string want;
  };
  // Map cases expect sorted keys and record cases the order given, from the same three members.
  // Where a literal is split, as in "\xA8" "b", the split ends the hex escape, which would
  // otherwise take the b as another hex digit.
  const Case cases[] = {
      {Json::map({{"ok", true}, {"error", "x"}, {"a", 1}}), R"({"a":1,"error":"x","ok":true})"},
      {Json::record({{"ok", true}, {"error", "x"}, {"a", 1}}), R"({"ok":true,"error":"x","a":1})"},
      {Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {Json("a\xE2\x80\xA8" "b\xE2\x80\xA9"), R"("a\u2028b\u2029")"},
      {Json(std::string("bad\xFF\xC3(ok")), R"("bad\ufffd\ufffd(ok")"},
      {Json(std::string("\xED\xA0\x80")), R"("\ufffd\ufffd\ufffd")"},  // a lone surrogate is invalid UTF-8
      {Json("quote\" back\\ nl\n tab\t \x01"), R"("quote\" back\\ nl\n tab\t \u0001")"},
      {Json("中文 · é"), "\"中文 · é\""},
      {Json(-42), "-42"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.0), "1"},
      {Json(0.1), "0.1"},
      {Json(123456789.0), "123456789"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json::array(), "[]"},
      {Json::map(), "{}"},
      {Json(), "null"},
      {Json::map({{"events", Json::array({"a", "b"})}, {"n", Json()}}), R"({"events":["a","b"],"n":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJson(c.value), c.want);
}

TEST(JsonWriter, MapSetReplacesAndRecordKeepsOrder) {
  Json m = Json::map();
  // The second "b" overwrites the first in place of adding a member, so the text holds one b, with
  // 3, and a sorts before it.
  m.set("b", 1).set("a", 2).set("b", 3);
  EXPECT_EQ(encodeJson(m), R"({"a":2,"b":3})");
}

TEST(JsonReader, ReadsTheFirstValueLeniently) {
  // The space before the value and the text after it are both ignored. "name" holds a number, and
  // stringMember answers that with the same empty string as for "kind", which is absent.
  auto r = decodeFirstJson(R"( {"id":" x ","name":5,"id":"y"} trailing garbage)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stringMember("id"), "y");  // a later duplicate wins
  EXPECT_EQ(r->stringMember("name"), "");
  EXPECT_EQ(r->stringMember("kind"), "");

  struct Fail {
    std::string text, error;
  };
  // Blank input and a value cut short have different messages, so a caller can tell nothing from
  // something incomplete. The last case leaves its message open and asks just that there be one.
  for (const auto& f : {Fail{"", "EOF"}, Fail{" \r\n\t", "EOF"}, Fail{"{", "unexpected EOF"}, Fail{"nope", ""}}) {
    auto p = decodeFirstJson(f.text);
    EXPECT_FALSE(p.ok()) << f.text;
    if (!f.error.empty()) EXPECT_EQ(p.error(), f.error);
    EXPECT_FALSE(p.error().empty());
  }
}

TEST(JsonReader, SurvivesDeepNestingAndKeepsInvalidBytesForTheWriter) {
  std::string deep(100000, '[');
  // The brackets balance, so it is the depth that gets this refused: an error must come back, not
  // a stack overflow. 400 levels still have to pass, which puts the limit somewhere from 400 up to
  // below 100000.
  auto r = decodeFirstJson(deep + std::string(100000, ']'));
  EXPECT_FALSE(r.ok());
  std::string ok = std::string(400, '[') + std::string(400, ']');
  EXPECT_TRUE(decodeFirstJson(ok).ok());
  // The reader accepts the invalid byte and leaves it in the string; the replacement character
  // appears when the tree is written.
  auto bad = decodeFirstJson("\"a\xFF\"");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(encodeJson(bad.value()), R"("a\ufffd")");
}

TEST(JsonMembers, KeepsTheWantedStringsAndSkipsTheRest) {
  struct Case {
    std::string body;
    std::string id, name;
  };
  // Balanced, but 5000 levels deep: the member reader has to step over it and still find the "id"
  // that follows.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // An empty expected string covers a member that is absent, one that is not a string, and a body
  // that is no object or does not parse. In the case with two high surrogates, the first has no
  // partner and becomes U+FFFD, while the second joins the low one as U+10000, the bytes F0 90 80
  // 80.
  const Case cases[] = {
      {R"({"id":"a","name":"n"})", "a", "n"},
      {R"( {"name":"n","id":"a"} trailing garbage)", "a", "n"},
      {R"({"id":"a","id":"b"})", "b", ""},
      {R"({"id":"a","id":7})", "", ""},  // a later non-string member wins
      {R"({"\u0069d":"escaped key"})", "escaped key", ""},
      {R"({"id":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", ""},  // a surrogate pair
      {R"({"id":"\udc00"})", "\xEF\xBF\xBD", ""},             // a lone low surrogate
      {R"({"id":"a\ud800b"})", "a\xEF\xBF\xBD" "b", ""},      // a lone high surrogate
      {R"({"id":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80", ""},
      {R"({"id":"x\n\t\"\\\/"})", "x\n\t\"\\/", ""},
      {"{\"id\":\"raw\xFF\"}", "raw\xFF", ""},  // kept for the writer to replace
      {R"({"other":)" + deep + R"(,"id":"after deep nesting"})", "after deep nesting", ""},
      {R"({"o":{"id":"inner","a":[1,-2.5e+3,0.5E-1,true,false,null,{},[]]},"id":"outer"})", "outer", ""},
      {R"({})", "", ""},
      {R"(["id","a"])", "", ""},
      {R"("id")", "", ""},
      {"", "", ""},
      {"  ", "", ""},
      // A syntax error anywhere in the first value discards it whole.
      {R"({"id":"a","x":[1,2})", "", ""},
      {R"({"id":"a","x":01})", "", ""},
      {R"({"id":"a","x":1.})", "", ""},
      {R"({"id":"a","x":-})", "", ""},
      {R"({"id":"a","x":tru})", "", ""},
      {R"({"id":"a","x":"\q"})", "", ""},
      {R"({"id":"a","x":"\u12"})", "", ""},
      {"{\"id\":\"a\",\"x\":\"\x01\"}", "", ""},
      {R"({"id":"a",})", "", ""},
      {R"({"id":"a")", "", ""},
      {R"({"id" "a"})", "", ""},
      {R"({"id":"a"} )", "a", ""},
      {std::string(100, '['), "", ""},
  };
  for (const auto& c : cases) {
    // Results come back in the order the names were asked for, one per name even when nothing was
    // found, so index 0 is "id" and index 1 is "name".
    auto got = readStringMembers(c.body, {"id", "name"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], c.id) << c.body.substr(0, 80);
    EXPECT_EQ(got[1], c.name) << c.body.substr(0, 80);
  }
}

TEST(JsonReader, ReadsNumbersToTheNearestDouble) {
  // Each text is the shortest form of its double, so reading and writing gives it back.
  for (const char* text : {"1.8888888888888887e+99", "0.1", "5e-324", "1.7976931348623157e+308",
                           "2.2250738585072014e-308", "9007199254740993.5", "123.456", "1e-7"}) {
    auto r = decodeFirstJson(text);
    ASSERT_TRUE(r.ok()) << text;
    // The comparison is exact, with strtod as the reference. For 9007199254740993.5 the
    // neighbouring doubles are 2 apart, ...992 and ...994, so the nearest is ...994.
    EXPECT_EQ(r->number(), std::strtod(text, nullptr)) << text;
  }
  auto r = decodeFirstJson("[1.8888888888888887e+99]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(encodeJson(r.value()), "[1.8888888888888887e+99]");
}
