// Small text helpers: ASCII protocol text (header names, host names, tokens) and the trimming of
// what people type or tools print.
#pragma once

#include <cstddef>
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

// How much of one caller-supplied value a log or event line keeps.
inline constexpr std::size_t kLoggedValueBytes = 256;
// Caller text made fit for a line-based log: C0 controls and DEL as \xNN, C1 controls and
// U+2028/U+2029 as \uNNNN, so that no value can start a line of its own; at most cap bytes of the
// result are kept, cut on a character boundary and marked with "…" when cut.
std::string loggedValue(std::string_view s, std::size_t cap = kLoggedValueBytes);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hexDigitValue(char c);

}  // namespace vesk
