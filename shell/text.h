// Small text helpers for ASCII protocol text (header names, host names, tokens).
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

}  // namespace vesk
