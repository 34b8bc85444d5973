// UTF-8 <-> UTF-16 at the Windows boundary.
#pragma once

#include <string>

namespace vesk {

// One code point (at most U+10FFFF, not a surrogate) appended as UTF-8.
void appendUTF8(std::string& out, char32_t cp);

// Unpaired surrogates and invalid bytes become U+FFFD.
std::wstring toUTF16(const std::string& s);
std::u16string toUTF16u(const std::string& s);
std::string toUTF8(const std::wstring& w);
std::string toUTF8(const std::u16string& w);

}  // namespace vesk
