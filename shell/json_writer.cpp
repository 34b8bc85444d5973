#include "shell/json_writer.h"

#include <cassert>
#include <charconv>

namespace vesk {

void JsonWriter::beforeItem() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A bare value inside an object has no key: that is the caller's mistake.
  assert(open_.empty() || !open_.back().object);
  if (!open_.empty()) {
    if (!open_.back().empty) out_.push_back(',');
    open_.back().empty = false;
  }
}

JsonWriter& JsonWriter::beginMap() {
  beforeItem();
  out_.push_back('{');
  open_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::beginRecord() {
  beforeItem();
  out_.push_back('{');
  open_.push_back({true, false});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  assert(!open_.empty() && open_.back().object && !afterKey_);
  open_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeItem();
  out_.push_back('[');
  open_.push_back({false, false});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  assert(!open_.empty() && !open_.back().object);
  open_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!open_.empty() && open_.back().object && !afterKey_);
  Open& o = open_.back();
#ifndef NDEBUG
  // encodeJson sorts a map's keys; written out of order, these bytes would differ from its.
  assert(!o.sorted || o.empty || o.lastKey < name);
  o.lastKey.assign(name);
#endif
  if (!o.empty) out_.push_back(',');
  o.empty = false;
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  beforeItem();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeItem();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  beforeItem();
  appendJsonNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::signedValue(std::int64_t v) {
  beforeItem();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::unsignedValue(std::uint64_t v) {
  beforeItem();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::tree(const Json& value) {
  beforeItem();
  appendJson(out_, value);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeItem();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view encoded) {
  beforeItem();
  out_.append(encoded);
  return *this;
}

}  // namespace vesk
