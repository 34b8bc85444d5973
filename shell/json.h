// JSON values, the one JSON writer of both programs and a lenient first-value reader.
// Maps are written with their keys in ascending byte order; records keep their field order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.h"

namespace vesk {

class Json {
 public:
  enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Map, Record };
  using Member = std::pair<std::string, Json>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : kind_(Kind::Bool), b_(b) {}
  Json(int v) : kind_(Kind::Int), i_(v) {}
  Json(long v) : kind_(Kind::Int), i_(v) {}
  Json(long long v) : kind_(Kind::Int), i_(v) {}
  Json(unsigned v) : kind_(Kind::UInt), u_(v) {}
  Json(unsigned long v) : kind_(Kind::UInt), u_(v) {}
  Json(unsigned long long v) : kind_(Kind::UInt), u_(v) {}
  Json(double v) : kind_(Kind::Double), d_(v) {}
  Json(const char* s) : kind_(Kind::String), s_(s) {}
  Json(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Json(std::string_view s) : kind_(Kind::String), s_(s) {}

  static Json array(std::vector<Json> items = {});
  // A string-keyed map: written with keys sorted; set() replaces an existing key.
  static Json map(std::initializer_list<Member> members = {});
  // A record: written in the order its fields were added.
  static Json record(std::initializer_list<Member> members = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isObject() const { return kind_ == Kind::Map || kind_ == Kind::Record; }
  bool isArray() const { return kind_ == Kind::Array; }

  bool boolean() const { return b_; }
  std::int64_t integer() const { return i_; }
  std::uint64_t uinteger() const { return u_; }
  double number() const { return d_; }
  const std::string& str() const { return s_; }
  const std::vector<Json>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Object member by key (last one wins), or nullptr.
  const Json* find(std::string_view key) const;
  // The member's text when it is a JSON string, else "".
  std::string stringMember(std::string_view key) const;

  Json& set(std::string key, Json value);
  // Appends a member without looking for an earlier one; dropDuplicateKeys() then keeps the
  // last member of each key (a reader's way to build large objects in linear time).
  Json& add(std::string key, Json value);
  void dropDuplicateKeys();
  Json& push(Json value);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// Compact encoding without the trailing line feed.
std::string encodeJson(const Json& value);
void appendJson(std::string& out, const Json& value);
// A JSON string literal with the system's escaping (<, >, &, U+2028/9, invalid UTF-8 as U+FFFD).
void appendJsonString(std::string& out, std::string_view text);
// Shortest round-trip decimal; plain notation for 1e-6 <= |v| < 1e21.
void appendJsonNumber(std::string& out, double v);

// Reads the first JSON value of the text; whatever follows it is not looked at.
// Empty or blank input fails with "EOF". Objects decode as maps (a later duplicate key wins).
Result<Json> decodeFirstJson(std::string_view text);

}  // namespace vesk
