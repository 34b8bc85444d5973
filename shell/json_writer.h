// JSON written straight into a string, with exactly the bytes encodeJson gives for the same
// tree (json.h), for answers too large or too hot to build as a tree first. Commas are the
// writer's; a map's keys must come in ascending byte order, as encodeJson sorts them (debug
// builds check it), a record's come in the order written. Containers nest at most 64 deep (a
// tree written whole with tree() counts as one value), and the writer allocates nothing itself.
// The calls a record makes per field are inline and its keys checked when the program is built: a
// session's record is encoded at every heartbeat.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"

namespace vesk {

// A key written in the program (a string literal), checked when the program is built to need no
// escape, so that the writer copies it as it is.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&text)[N]) : text_(text, N - 1) {
    for (char c : text_)
      if (!plain(c)) throw "a literal key must need no escape: write it with anyKey";
  }
  std::string_view text() const { return text_; }

  // A byte a JSON string holds as it is under the system's escaping (json.h).
  static constexpr bool plain(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }

 private:
  std::string_view text_;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // An object whose keys are a map's: written in ascending byte order.
  JsonWriter& beginMap() { return open('{', true, true); }
  // An object whose keys are a record's fields, in their order.
  JsonWriter& beginRecord() { return open('{', true, false); }
  JsonWriter& endObject() { return close('}', true); }
  JsonWriter& beginArray() { return open('[', false, false); }
  JsonWriter& endArray() { return close(']', false); }
  JsonWriter& key(JsonKey name);
  // A key known only at run time, escaped as a string is.
  JsonWriter& anyKey(std::string_view name);

  JsonWriter& value(std::string_view text) {
    beforeItem();
    appendJsonString(out_, text);
    return *this;
  }
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool b);
  JsonWriter& value(double v);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonWriter& value(I v) {
    if constexpr (std::is_signed_v<I>) return signedValue(v);
    else return unsignedValue(v);
  }
  // A value held as a tree, encoded as encodeJson encodes it.
  JsonWriter& tree(const Json& value);
  JsonWriter& null();
  // A value already encoded (a record's kept piece, another answer's object), taken as it is.
  JsonWriter& raw(std::string_view encoded) {
    beforeItem();
    out_.append(encoded);
    return *this;
  }

  template <class T>
  JsonWriter& member(JsonKey name, const T& v) {
    return key(name).value(v);
  }

 private:
  static constexpr int kMaxDepth = 64;
  std::uint64_t top() const { return std::uint64_t(1) << (depth_ - 1); }
  // The comma before an item, unless it is a member's value or its container's first.
  void beforeItem() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (depth_ == 0) return;
    // A bare value inside an object has no key: that is the caller's mistake.
    assert(!(objects_ & top()));
    if (filled_ & top()) out_.push_back(',');
    filled_ |= top();
  }
  JsonWriter& open(char bracket, bool object, bool sorted) {
    beforeItem();
    assert(depth_ < kMaxDepth);
    out_.push_back(bracket);
    ++depth_;
    objects_ = object ? objects_ | top() : objects_ & ~top();
    sorted_ = sorted ? sorted_ | top() : sorted_ & ~top();
    filled_ &= ~top();
#ifndef NDEBUG
    if (lastKeys_.size() < static_cast<std::size_t>(depth_)) lastKeys_.resize(static_cast<std::size_t>(depth_));
    lastKeys_[static_cast<std::size_t>(depth_ - 1)].clear();
#endif
    return *this;
  }
  JsonWriter& close(char bracket, bool object) {
    assert(depth_ > 0 && bool(objects_ & top()) == object && !afterKey_);
    (void)object;
    --depth_;
    out_.push_back(bracket);
    return *this;
  }
  // The comma and order bookkeeping of a key; true when a comma goes before it.
  bool beforeKey(std::string_view name);
  JsonWriter& signedValue(std::int64_t v);
  JsonWriter& unsignedValue(std::uint64_t v);

  std::string& out_;
  // One bit per open container, the innermost at depth_ - 1.
  int depth_ = 0;
  std::uint64_t objects_ = 0;  // an object, not an array
  std::uint64_t sorted_ = 0;   // a map's object
  std::uint64_t filled_ = 0;   // holds an item already
  bool afterKey_ = false;
#ifndef NDEBUG
  std::vector<std::string> lastKeys_;  // per open container, its latest key
#endif
};

inline bool JsonWriter::beforeKey(std::string_view name) {
  assert(depth_ > 0 && (objects_ & top()) && !afterKey_);
#ifndef NDEBUG
  // encodeJson sorts a map's keys; written out of order, these bytes would differ from its.
  std::string& last = lastKeys_[static_cast<std::size_t>(depth_ - 1)];
  assert(!(sorted_ & top()) || !(filled_ & top()) || last < name);
  last.assign(name);
#else
  (void)name;
#endif
  const bool comma = filled_ & top();
  filled_ |= top();
  afterKey_ = true;
  return comma;
}

inline JsonWriter& JsonWriter::key(JsonKey name) {
  const std::string_view text = name.text();
  const bool comma = beforeKey(text);
  // Written in one piece, as a literal would be; longer keys than this are rare.
  char piece[64];
  if (text.size() > sizeof piece - 4) {
    if (comma) out_.push_back(',');
    out_.push_back('"');
    out_.append(text);
    out_ += "\":";
    return *this;
  }
  std::size_t n = 0;
  if (comma) piece[n++] = ',';
  piece[n++] = '"';
  std::memcpy(piece + n, text.data(), text.size());
  n += text.size();
  piece[n++] = '"';
  piece[n++] = ':';
  out_.append(piece, n);
  return *this;
}

}  // namespace vesk
