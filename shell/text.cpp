#include "shell/text.h"

#include <cctype>
#include <cstdint>

#include "shell/utf8.h"

namespace vesk {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Byte length of a white-space character starting at i, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const Utf8Char c = decodeUTF8(s, i);
  return c.valid && isSpace(c.codePoint) ? c.length : 0;
}

// Byte length of a white-space character ending at end (exclusive), or 0. Only 1-3 byte forms
// can be spaces.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const Utf8Char c = decodeUTF8(s, end - len);
    if (c.valid && c.length == len) return isSpace(c.codePoint) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (size_t n = spaceAt(s, start)) start += n;
  size_t end = s.size();
  while (end > start) {
    size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string loggedValue(std::string_view s, std::size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kCut = "\xE2\x80\xA6";  // "…"
  std::string out;
  size_t fits = 0;  // the longest prefix of out that leaves room for the mark
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (b < 0x20 || b == 0x7F) {
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // A character, or an ill-formed sequence as decodeUTF8 measures it, stays whole, so that a
      // cut never splits it; ill-formed bytes stay as they are.
      const Utf8Char c = decodeUTF8(s, i);
      len = c.length;
      const char32_t cp = c.codePoint;
      if (c.valid && ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
      } else {
        out.append(s.substr(i, len));
      }
    }
    i += len;
    if (out.size() > cap) {
      out.resize(fits);
      if (cap >= kCut.size()) out.append(kCut);
      return out;
    }
    if (out.size() + kCut.size() <= cap) fits = out.size();
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vesk
