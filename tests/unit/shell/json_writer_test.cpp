// The streaming writer against encodeJson: the same bytes for the same values, written straight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/json.h"
#include "shell/json_writer.h"

using namespace vesk;

namespace {

// Writes a tree through the writer's own calls (never tree()), a map's keys in ascending order.
void writeThrough(JsonWriter& w, const Json& v) {
  // Scalars map to one writer call each, while containers recurse between their begin and end
  // calls, so the writer sees the tree depth first and has to place the commas itself.
  switch (v.kind()) {
    case Json::Kind::Null: w.null(); break;
    case Json::Kind::Bool: w.value(v.boolean()); break;
    case Json::Kind::Int: w.value(v.integer()); break;
    case Json::Kind::UInt: w.value(v.uinteger()); break;
    case Json::Kind::Double: w.value(v.number()); break;
    case Json::Kind::String: w.value(v.str()); break;
    case Json::Kind::Array:
      w.beginArray();
      for (const Json& item : v.items()) writeThrough(w, item);
      w.endArray();
      break;
    case Json::Kind::Map:
    case Json::Kind::Record: {
      // Pointers avoid copying whole subtrees just to reorder them. They stay valid because v is
      // const and is not changed during the walk.
      std::vector<const Json::Member*> order;
      for (const auto& m : v.members()) order.push_back(&m);
      if (v.kind() == Json::Kind::Map) {
        // A map's keys must reach the writer in ascending order, which debug builds enforce.
        // std::string compares as unsigned bytes, so "B" comes before "a" and "\xff" after both,
        // and encodeJson's output has to agree with that order.
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
        w.beginMap();
      } else {
        w.beginRecord();
      }
      for (const auto* m : order) {
        // Keys here come from the data and can need escaping just as values do, such as "<&>" or
        // "a\x01" in the cases below.
        w.anyKey(m->first);
        writeThrough(w, m->second);
      }
      // Maps and records share one closing call; they differ in how they are opened and in the key
      // order they accept.
      w.endObject();
      break;
    }
  }
}

std::string written(const Json& v) {
  std::string out;
  // The writer appends to out, so out has to be declared first and outlive it. No finishing call
  // follows the last value: the text must be complete once writeThrough returns.
  JsonWriter w(out);
  writeThrough(w, v);
  return out;
}

}  // namespace

TEST(StreamingJsonWriter, SameBytesAsEncodeJson) {
  // JSON has no spelling for NaN or the infinities. The test requires both writers to treat them
  // alike, whatever encodeJson makes of them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // No expected text is listed, as encodeJson supplies it for each value. The string with a zero
  // byte passes its length, 10, because otherwise it would end at that byte after "nul".
  const Json values[] = {
      // Escapes: the HTML-safe ones, JavaScript's line ends, control bytes, invalid UTF-8.
      Json("<b>&</b> \"q\" back\\slash"),
      Json("nl\n cr\r tab\t bs\b ff\f \x01 \x1f \x7f"),
      Json("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"),
      Json(std::string("bad\xFF\xC3(ok \xED\xA0\x80 \xF4\x90\x80\x80 end\xE6\x9C")),
      Json(std::string("nul\0inside", 10)),
      Json("中文 · é 😀"),
      Json(""),
      // Numbers of every kind, at their edges.
      Json(0), Json(-42), Json(std::numeric_limits<long long>::min()), Json(std::numeric_limits<long long>::max()),
      Json(0u), Json(std::numeric_limits<unsigned long long>::max()),
      Json(1.0), Json(-0.0), Json(0.1), Json(123456789.0), Json(1e20), Json(1e21), Json(0.000001), Json(1e-7),
      Json(-2.5e-10), Json(5e-324), Json(std::numeric_limits<double>::max()), Json(nan), Json(inf), Json(-inf),
      Json(true), Json(false), Json(),
      // Containers, empty and nested, maps sorted and records in field order.
      Json::array(), Json::map(), Json::record(),
      Json::map({{"ok", true}, {"error", "x"}, {"a", 1}, {"B", 2}, {"\xff", 3}, {"a\x01", 4}, {"<&>", 5},
                 {std::string(60, 'k'), 6}, {std::string(61, 'l'), 7}, {std::string(100, 'm'), 8}}),
      Json::record({{"ok", true}, {"error", "x"}, {"a", 1}}),
      Json::array({Json::map({{"z", Json::array({1, 2.5, "s", Json()})}, {"a", Json::record({{"y", 1}, {"x", 2}})}}),
                   Json::array({Json::array(), Json::map()}), "tail"}),
      Json::map({{"gpus", Json::array({Json::record({{"index", 0}, {"name", "<A>"}, {"state", "ONLINE"}})})},
                 {"available", true}, {"ok", true}}),
  };
  for (const Json& v : values) {
    const std::string want = encodeJson(v);
    EXPECT_EQ(written(v), want) << want;
    // A tree written whole, and among other members.
    std::string out;
    // Putting the tree between an opening bracket and another value shows that tree() leaves the
    // writer ready for the next item: for 1.0 the result is [1,"after"], with the comma in place.
    JsonWriter(out).beginArray().tree(v).value("after").endArray();
    EXPECT_EQ(out, "[" + want + ",\"after\"]");
  }
}

TEST(StreamingJsonWriter, IntegersOfEveryTypeAndRawPieces) {
  std::string out;
  JsonWriter w(out);
  // The keys run from a to k because a map checks their order as they arrive. A raw piece counts
  // as one value, after a key or within an array, so the writer still puts commas around it: the
  // three items under "j" come out as [1,[2],null].
  w.beginMap()
      .member("a", static_cast<short>(-3))
      .member("b", 7u)
      .member("c", std::numeric_limits<std::int64_t>::min())
      .member("d", std::numeric_limits<std::uint64_t>::max())
      .member("e", std::size_t{0})
      .member("f", 1.5)
      .member("g", "text")
      .member("h", std::string("string"))
      .key("i")
      .raw(R"({"kept":"piece"})")
      .key("j")
      .beginArray()
      .raw("1")
      .raw("[2]")
      .null()
      .endArray()
      .member("k", false)
      .endObject();
  Json tree = Json::map({{"a", -3}, {"b", 7u}, {"c", std::numeric_limits<long long>::min()},
                         {"d", std::numeric_limits<unsigned long long>::max()}, {"e", 0u}, {"f", 1.5},
                         {"g", "text"}, {"h", "string"}, {"k", false}});
  // "i" and "j" are added after "k", yet encodeJson sorts a map's keys, so they still land between
  // "h" and "k" as in the streamed text.
  tree.set("i", Json::map({{"kept", "piece"}}));
  tree.set("j", Json::array({1, Json::array({2}), Json()}));
  EXPECT_EQ(out, encodeJson(tree));
}

#ifndef NDEBUG
TEST(StreamingJsonWriterDeathTest, AMapsKeysOutOfOrderAreCaught) {
  // "error" sorts before "ok", so the second member breaks the ascending order. EXPECT_DEATH runs
  // the lambda in a child process, which lets the test go on after the abort, and its empty
  // pattern accepts any message.
  auto unsorted = [] {
    std::string out;
    JsonWriter(out).beginMap().member("ok", true).member("error", "x").endObject();
  };
  EXPECT_DEATH(unsorted(), "");
  // Equal keys are caught too: the order must be strictly ascending, which also rules out
  // duplicates in a map.
  auto repeated = [] {
    std::string out;
    JsonWriter(out).beginMap().member("a", 1).member("a", 2).endObject();
  };
  EXPECT_DEATH(repeated(), "");
  // A record keeps its own order.
  std::string out;
  // The same two members that end the process in a map are accepted here, since a record's order
  // is the caller's choice.
  JsonWriter(out).beginRecord().member("ok", true).member("error", "x").endObject();
  EXPECT_EQ(out, R"({"ok":true,"error":"x"})");
}
#endif
