/*
 * Turns UTF-8 bytes into code points and back. The decoder takes a length from the lead byte,
 * gathers six bits from each continuation byte and only then judges the value, so overlong forms
 * and surrogates are caught after the whole sequence is read. The encoder picks its length from
 * the code point's range alone and does not check for surrogates.
 */
#include "shell/utf8.h"

namespace vesk {

Utf8Char decodeUTF8(std::string_view s, std::size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut short by the end
  // of the text fails in the loop below.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto continues = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // The length the lead byte announces, and the code point of the bits it carries.
  std::size_t announced = 1;
  char32_t cp = 0;
  if ((lead & 0xE0u) == 0xC0u) announced = 2, cp = lead & 0x1Fu;
  else if ((lead & 0xF0u) == 0xE0u) announced = 3, cp = lead & 0x0Fu;
  else if ((lead & 0xF8u) == 0xF0u) announced = 4, cp = lead & 0x07u;
  for (std::size_t k = 1; k < announced; ++k) {
    if (!continues(k)) return {kReplacementCharacter, 1, false};
    cp = cp << 6 | (byte(k) & 0x3Fu);
  }
  if (announced == 1) return {kReplacementCharacter, 1, false};

  // Smallest value for each length, indexed by length: C0 80 gathers 0, below 0x80, so it is
  // ill-formed with length 2.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool wellFormed = cp >= kShortest[announced] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  if (!wellFormed) return {kReplacementCharacter, announced, false};
  return {cp, announced, true};
}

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

}  // namespace vesk
