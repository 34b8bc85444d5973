// JSON written straight into a string, with exactly the bytes encodeJson gives for the same
// tree (json.h), for answers too large or too hot to build as a tree first. Commas are the
// writer's; a map's keys must come in ascending byte order, as encodeJson sorts them (debug
// builds check it), a record's come in the order written. Containers nest at most 64 deep (a
// tree written whole with tree() counts as one value), and the writer allocates nothing itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"

namespace vesk {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // An object whose keys are a map's: written in ascending byte order.
  JsonWriter& beginMap();
  // An object whose keys are a record's fields, in their order.
  JsonWriter& beginRecord();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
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
  JsonWriter& raw(std::string_view encoded);

  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    return key(name).value(v);
  }

 private:
  static constexpr int kMaxDepth = 64;
  // The comma before an item, unless it is a member's value or its container's first.
  void beforeItem();
  JsonWriter& open(char bracket, bool object, bool sorted);
  JsonWriter& close(char bracket, bool object);
  std::uint64_t top() const { return std::uint64_t(1) << (depth_ - 1); }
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

}  // namespace vesk
