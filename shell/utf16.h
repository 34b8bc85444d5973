// UTF-8 <-> UTF-16 at the Windows boundary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace vesk {

// Unpaired surrogates become U+FFFD, and so does each byte of ill-formed UTF-8.
std::wstring toUTF16(const std::string& s);
std::u16string toUTF16u(const std::string& s);
std::string toUTF8(const std::wstring& w);
std::string toUTF8(const std::u16string& w);

// Copies text, with its terminating zero, into a fixed UTF-16 field (a char16_t array, or a
// Win32 record's WCHAR array): as many units as fit, from the field's start; the units after
// them keep what they held. A text holding a zero character cannot be converted, and nothing
// is copied.
template <class Unit, std::size_t N>
  requires(sizeof(Unit) == sizeof(char16_t))
void copyUTF16(Unit (&field)[N], const std::string& text) {
  if (text.find('\0') != std::string::npos) return;
  std::u16string units = toUTF16u(text);
  units.push_back(u'\0');
  std::copy_n(units.begin(), std::min(N, units.size()), field);
}

}  // namespace vesk
