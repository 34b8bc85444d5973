/*
 * Holds the JsonWriter calls that are not inline: values do their comma bookkeeping in
 * beforeItem(), run-time keys in beforeKey(), before any of their own text is appended.
 */
#include "shell/json_writer.h"

#include <charconv>

namespace vesk {

JsonWriter& JsonWriter::anyKey(std::string_view name) {
  if (beforeKey(name)) out_.push_back(',');
  appendJsonString(out_, name);
  out_.push_back(':');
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
  // The longest value, -9223372036854775808, takes 20 characters, so buf always suffices; to_chars
  // adds no terminator, hence the append up to ptr.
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

}  // namespace vesk
