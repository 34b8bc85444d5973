// Small text helpers: ASCII protocol text (header names, host names, tokens) and the trimming of
// what people type or tools print.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// True when a and b are equal ignoring ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// s with ASCII letters in lower case.
std::string toLower(std::string_view s);
// s without leading and trailing spaces and tabs.
std::string_view trimBlanks(std::string_view s);
// s without leading and trailing white space: ASCII and the Unicode White_Space characters in
// UTF-8 (a byte that is not well-formed UTF-8 is not white space).
std::string_view trimSpace(std::string_view s);

}  // namespace vesk
