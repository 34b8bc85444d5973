#include "shell/text.h"

#include <cctype>
#include <cstdint>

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

// Decodes the well-formed UTF-8 sequence at s[i..i+len), or returns 0xFFFFFFFF.
char32_t decodeAt(std::string_view s, size_t i, size_t len) {
  if (i + len > s.size()) return 0xFFFFFFFF;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c;
  if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFFFFFF;
  if (len == 2) {
    if ((b(0) & 0xE0) != 0xC0) return 0xFFFFFFFF;
    c = b(0) & 0x1F;
  } else {
    if ((b(0) & 0xF0) != 0xE0) return 0xFFFFFFFF;
    c = b(0) & 0x0F;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (b(k) & 0x3F);
  }
  // Overlong forms are not characters.
  if (c < (len == 2 ? 0x80u : 0x800u)) return 0xFFFFFFFF;
  return c;
}

// Byte length of a white-space character starting at i, or 0. Only 1-3 byte forms can be spaces.
size_t spaceAt(std::string_view s, size_t i) {
  for (size_t len = 1; len <= 3; ++len) {
    char32_t c = decodeAt(s, i, len);
    if (c != 0xFFFFFFFF) return isSpace(c) ? len : 0;
  }
  return 0;
}

// Byte length of a white-space character ending at end (exclusive), or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c = decodeAt(s, end - len, len);
    if (c != 0xFFFFFFFF) return isSpace(c) ? len : 0;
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
      // A well-formed character stays whole, so a cut never splits it; a stray byte stays as it is.
      size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
      bool whole = n > 1 && i + n <= s.size();
      for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (whole) len = n;
      char32_t c = len == 2 || len == 3 ? decodeAt(s, i, len) : 0xFFFFFFFF;
      if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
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
