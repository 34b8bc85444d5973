// UTF-8 one character at a time: the decoder every reader of UTF-8 text in the frame steps with,
// and the encoder of one code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// What starts at one position of UTF-8 text.
struct Utf8Char {
  char32_t codePoint;  // U+FFFD when `valid` is false
  // The bytes it takes. A well-formed character: its own length. Anything else (an overlong form,
  // a surrogate, a code point past U+10FFFF, a cut sequence, a stray byte) is ill-formed: the
  // length its lead byte announces when that many bytes follow as continuation bytes, otherwise 1.
  // Every byte after the first of an ill-formed sequence is a continuation byte, so a reader that
  // steps one byte at a time meets the same sequence as `length` ill-formed bytes of its own.
  std::size_t length;
  bool valid;  // well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF)
};

// The character at s[i]; i < s.size().
Utf8Char decodeUTF8(std::string_view s, std::size_t i);

// One code point (at most U+10FFFF, not a surrogate) appended as UTF-8.
void appendUTF8(std::string& out, char32_t cp);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace vesk
