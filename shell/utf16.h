// UTF-8 <-> UTF-16 at the Windows boundary.
#pragma once

#include <string>

namespace vesk {

// Unpaired surrogates become U+FFFD, and so does each byte of ill-formed UTF-8.
std::wstring toUTF16(const std::string& s);
std::u16string toUTF16u(const std::string& s);
std::string toUTF8(const std::wstring& w);
std::string toUTF8(const std::u16string& w);

}  // namespace vesk
