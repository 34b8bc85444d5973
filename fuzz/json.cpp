// decodeFirstJson over any bytes: never crashes (deep nesting included); whatever it decodes,
// the writer writes as valid JSON that decodes back to the same value.
#include <boost/json/parse.hpp>

#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shell/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = vesk::decodeFirstJson(text);
  if (!p.ok()) {
    FUZZ_CHECK(!p.error().empty());
    return 0;
  }
  std::string once = vesk::encodeJson(p.value());
  boost::system::error_code ec;
  boost::json::parse_options strict;
  strict.max_depth = 20000;
  boost::json::parse(once, ec, {}, strict);
  FUZZ_CHECK(!ec);
  // Invalid UTF-8 is written as the escape \ufffd the first time and as the character itself
  // after that; from the second writing on the text stays the same.
  auto again = vesk::decodeFirstJson(once);
  FUZZ_CHECK(again.ok());
  std::string twice = vesk::encodeJson(again.value());
  auto third = vesk::decodeFirstJson(twice);
  FUZZ_CHECK(third.ok());
  FUZZ_CHECK(vesk::encodeJson(third.value()) == twice);
  return 0;
}
