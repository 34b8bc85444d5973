/*
 * Converts between UTF-8 and UTF-16 through one template per direction, so wide and char16_t
 * strings get the same result; ill-formed input becomes replacement characters instead of failing,
 * so it does not survive a round trip.
 */
#include "shell/utf16.h"

#include "shell/utf8.h"

namespace vesk {

namespace {

template <class Str>
Str encode16(const std::string& s) {
  Str out;
  // Enough for the whole result: a unit comes from at least one byte, and a surrogate pair from
  // four.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUTF8(s, i);
    i += c.length;
    if (!c.valid) {
      out.append(c.length, static_cast<typename Str::value_type>(kReplacementCharacter));  // one per byte
      continue;
    }
    char32_t cp = c.codePoint;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
      // give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<typename Str::value_type>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<typename Str::value_type>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<typename Str::value_type>(cp));
    }
  }
  return out;
}

template <class Str>
std::string decode16(const Str& w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = static_cast<char16_t>(w[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && static_cast<char16_t>(w[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(w[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner uses up one unit only, so the next is still read by
      // itself.
      cp = kReplacementCharacter;
    }
    appendUTF8(out, cp);
  }
  return out;
}

}  // namespace

std::wstring toUTF16(const std::string& s) { return encode16<std::wstring>(s); }
std::u16string toUTF16u(const std::string& s) { return encode16<std::u16string>(s); }
std::string toUTF8(const std::wstring& w) { return decode16(w); }
std::string toUTF8(const std::u16string& w) { return decode16(w); }

}  // namespace vesk
