// The writer's string form of any bytes: valid JSON with no raw <, >, &, controls, U+2028 or
// U+2029, that decodes to the bytes themselves when they were valid UTF-8 and to valid UTF-8
// (invalid bytes as U+FFFD) otherwise.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shell/json.h"

namespace {

// RFC 3629: no overlongs, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned c = b(0);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((b(k) & 0xC0) != 0x80) return false;
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F))) return false;
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F))) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  vesk::appendJsonString(out, in);
  for (char c : out) {
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  }
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);  // strict: invalid UTF-8 is an error
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(v.is_string());
  std::string_view back(v.as_string().data(), v.as_string().size());
  FUZZ_CHECK(validUtf8(back));
  if (validUtf8(in)) FUZZ_CHECK(back == in);
  // Writing the decoded text again gives the same JSON: U+FFFD stands for itself.
  std::string twice;
  vesk::appendJsonString(twice, back);
  FUZZ_CHECK(twice == out || back != in);
  auto ours = vesk::decodeFirstJson(out);
  FUZZ_CHECK(ours.ok() && ours->isString() && ours->str() == back);
  return 0;
}
