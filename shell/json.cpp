/*
 * Builds and searches JSON values, writes them as text and reads them back. Writing starts at
 * encodeJson and recurses through appendJson, with text appended to one shared string. Reading
 * runs Boost.JSON's parser once over the input: its events drive Builder, which stacks the
 * containers still open and hands a finished value to its parent, or to the result when none is
 * open. While an object is being read its members are appended unchecked, so dropDuplicateKeys()
 * has to run before the object leaves the stack.
 */
#include "shell/json.h"
#include "shell/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>

namespace vesk {

Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}

Json Json::map(std::initializer_list<Member> members) {
  Json j;
  j.kind_ = Kind::Map;
  // Going through set() makes a repeated key replace the earlier value: {a:1, b:2, a:3} gives a:3,
  // b:2.
  for (const auto& m : members) j.set(m.first, m.second);
  return j;
}

Json Json::record(std::initializer_list<Member> members) {
  Json j;
  j.kind_ = Kind::Record;
  // The list is taken as it is, so a key given twice stays twice.
  j.members_.assign(members.begin(), members.end());
  return j;
}

const Json* Json::find(std::string_view key) const {
  // Searching from the back finds the newest member where a key was appended more than once. The
  // pointer returned lasts only until the members change.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::string Json::stringMember(std::string_view key) const {
  const Json* v = find(key);
  return v && v->isString() ? v->str() : std::string();
}

Json& Json::set(std::string key, Json value) {
  // A null value turns into a map on its first member, so callers can start from a default Json.
  if (kind_ == Kind::Null) kind_ = Kind::Map;
  if (kind_ == Kind::Map) {
    // Linear in the number of members, and a replaced key keeps its first position. A record skips
    // this search and appends.
    for (auto& m : members_)
      if (m.first == key) {
        m.second = std::move(value);
        return *this;
      }
  }
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::add(std::string key, Json value) {
  if (kind_ == Kind::Null) kind_ = Kind::Map;
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

void Json::dropDuplicateKeys() {
  if (members_.size() < 2) return;
  // The views point into the keys in members_, so that vector must not grow or shrink while this
  // table is in use.
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(members_.size());
  // Later indexes overwrite earlier ones: keys a, b, a leave a at 2 and b at 1.
  for (size_t i = 0; i < members_.size(); ++i) last[members_[i].first] = i;
  // As many distinct keys as members means no duplicates, and nothing has to be moved.
  if (last.size() == members_.size()) return;
  std::vector<Member> kept;
  kept.reserve(last.size());
  // A member stays only at its key's last position, so a, b, a becomes b, a; set() would have kept
  // a in front.
  for (size_t i = 0; i < members_.size(); ++i)
    if (last[members_[i].first] == i) kept.push_back(std::move(members_[i]));
  members_ = std::move(kept);
}

Json& Json::push(Json value) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  items_.push_back(std::move(value));
  return *this;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves inside a JSON string.
constexpr auto kPlain = [] {
  // Control bytes and bytes from 0x80 up stay false: the former need an escape, the latter must be
  // decoded first.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Index of the first input byte not yet copied. After writing an escape, start must move past
  // the bytes it replaced, or they would be written again.
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
      // The run is not copied yet; it goes out in one append before the next escape or at the end.
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    // The loop moves on by ch.length, so it must be at least 1 for invalid input too.
    const Utf8Char ch = decodeUTF8(s, i);
    if (!ch.valid) {
      flush(i);
      for (size_t k = 0; k < ch.length; ++k) out += "\\ufffd";  // one per byte
      start = i += ch.length;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (ch.codePoint == 0x2028 || ch.codePoint == 0x2029) {
      flush(i);
      out += ch.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + ch.length;
    }
    // Other valid characters stay in the pending run and go out as unchanged UTF-8.
    i += ch.length;
  }
  flush(s.size());
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no such number
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of this branch, where it would be written as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    // "1e-07" -> "1e-7", "1e+21" stays with its sign.
    auto e = t.find('e');
    // to_chars writes at least two exponent digits. A tail of four characters with a zero after
    // the sign, as in e-07, loses that zero; e-10 has none there.
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0' && t.size() - e == 4)
      t.erase(e + 2, 1);
    out += t;
    return;
  }
  // A whole number gets no decimal point: 1.0 is written as 1 and reads back as an Int.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendJson(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
    case Json::Kind::Int: out += std::to_string(v.integer()); break;
    case Json::Kind::UInt: out += std::to_string(v.uinteger()); break;
    case Json::Kind::Double: appendJsonNumber(out, v.number()); break;
    case Json::Kind::String: appendJsonString(out, v.str()); break;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::Kind::Map:
    case Json::Kind::Record: {
      // Pointers are sorted instead of members, which leaves the value untouched and copies no
      // subtree.
      std::vector<const Json::Member*> order;
      order.reserve(v.members().size());
      for (const auto& m : v.members()) order.push_back(&m);
      // Byte order puts "Z" before "a". The stable sort keeps equal keys, possible after add(), in
      // the order they were added.
      if (v.kind() == Json::Kind::Map)
        std::stable_sort(order.begin(), order.end(),
                         [](const Json::Member* a, const Json::Member* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : order) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, m->first);
        out.push_back(':');
        appendJson(out, m->second);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string encodeJson(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

namespace {

// Builds Json values straight from Boost.JSON's SAX parser.
struct Builder {
  // The parser requires these four constants from its handler. The largest value sets no limit of
  // its own on sizes; nesting is bounded by max_depth.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // Open containers, innermost last.
  std::vector<Json> stack;
  // Keys still waiting for their value: inside {"a":{"b":1}} it holds a and b until 1 arrives,
  // then a until the inner object closes.
  std::vector<std::string> keys;
  // Shared by keys and strings, since just one of them is being read at a time; it must be empty
  // again after each.
  std::string part;
  std::string number;  // the text of a number split across parts
  Json result;

  void put(Json v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (stack.back().isArray()) {
      stack.back().push(std::move(v));
    } else {
      stack.back().add(std::move(keys.back()), std::move(v));
      keys.pop_back();
    }
  }

  // Returning true from a handler lets the parser go on.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    stack.push_back(Json::map());
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    stack.back().dropDuplicateKeys();
    Json v = std::move(stack.back());
    // The container leaves the stack before put(), which takes the top of the stack as the parent.
    stack.pop_back();
    put(std::move(v));
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    stack.push_back(Json::array());
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    Json v = std::move(stack.back());
    stack.pop_back();
    put(std::move(v));
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s);
    keys.push_back(std::move(part));
    // A moved-from string has an unspecified value, so it is cleared before the next text is
    // gathered.
    part.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    part.append(s);
    put(Json(std::move(part)));
    part.clear();
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    // Integers need no second reading, but digits gathered from earlier parts must go, or they
    // would prefix the next double.
    number.clear();
    put(Json(static_cast<long long>(i)));
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
    number.clear();
    put(Json(static_cast<unsigned long long>(u)));
    return true;
  }
  bool on_double(double d, std::string_view s, boost::system::error_code&) {
    // Boost.JSON's own conversion may miss the nearest double by one step; read the text
    // again exactly, so that a number read and written back keeps its value.
    number.append(s);
    double exact = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Taken only if the whole text was read without a range error; for 1e999 the parser's own
    // value stays.
    if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
    number.clear();
    put(Json(d));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    put(Json(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    put(Json());
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

Result<Json> decodeFirstJson(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  // Blank input is told apart here; input that breaks off inside a value gives "unexpected EOF"
  // below.
  if (i == text.size()) return failure("EOF");
  boost::json::parse_options opt;
  // Deep enough for any message these programs exchange, shallow enough that writing, copying
  // and freeing a value (all recursive) stays far from the stack's end on every platform.
  opt.max_depth = 500;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> p(opt);
  boost::system::error_code ec;
  // false says that no more input follows, so a number at the very end, such as 12, counts as
  // complete. write_some stops after the first value instead of failing on what comes next.
  p.write_some(false, text.data(), text.size(), ec);
  if (ec || !p.done())
    return failure(ec == boost::json::error::incomplete || !ec ? "unexpected EOF" : "invalid JSON: " + ec.message());
  return std::move(p.handler().result);
}

}  // namespace vesk
