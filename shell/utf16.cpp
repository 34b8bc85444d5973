#include "shell/utf16.h"

namespace vesk {

namespace {

// Decodes one code point at s[i], advancing i; invalid input yields U+FFFD and one byte.
char32_t nextCodePoint(const std::string& s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return i += 1, c;
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return i += 2, cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return i += 3, cp;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return i += 4, cp;
  }
  i += 1;
  return 0xFFFD;
}

template <class Str>
Str encode16(const std::string& s) {
  Str out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = nextCodePoint(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<typename Str::value_type>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<typename Str::value_type>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<typename Str::value_type>(cp));
    }
  }
  return out;
}

}  // namespace

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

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
      cp = 0xFFFD;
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
