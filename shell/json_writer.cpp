#include "shell/json_writer.h"

#include <cassert>
#include <charconv>

namespace vesk {

void JsonWriter::beforeItem() {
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

JsonWriter& JsonWriter::open(char bracket, bool object, bool sorted) {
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

JsonWriter& JsonWriter::close(char bracket, bool object) {
  assert(depth_ > 0 && bool(objects_ & top()) == object && !afterKey_);
  (void)object;
  --depth_;
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::beginMap() { return open('{', true, true); }
JsonWriter& JsonWriter::beginRecord() { return open('{', true, false); }
JsonWriter& JsonWriter::endObject() { return close('}', true); }
JsonWriter& JsonWriter::beginArray() { return open('[', false, false); }
JsonWriter& JsonWriter::endArray() { return close(']', false); }

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(depth_ > 0 && (objects_ & top()) && !afterKey_);
#ifndef NDEBUG
  // encodeJson sorts a map's keys; written out of order, these bytes would differ from its.
  std::string& last = lastKeys_[static_cast<std::size_t>(depth_ - 1)];
  assert(!(sorted_ & top()) || !(filled_ & top()) || last < name);
  last.assign(name);
#endif
  if (filled_ & top()) out_.push_back(',');
  filled_ |= top();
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
