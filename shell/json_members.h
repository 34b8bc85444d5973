// Reads a few top-level string members of a JSON request body without building the value.
// The routes need one to three short strings; everything else in the body is checked for
// syntax and skipped, so a large or deeply nested body costs one linear pass and no memory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The first JSON value of the text is read (whatever follows it is not looked at). When it is
// an object, the result holds, for each name, the text of its last member of that name when
// that member is a string, else "". A blank text, a syntax error anywhere in the first value
// or a first value that is not an object gives "" for every name. A lone UTF-16 surrogate
// escape reads as U+FFFD; other bytes are kept as sent.
std::vector<std::string> readStringMembers(std::string_view text, std::initializer_list<std::string_view> names);

}  // namespace vesk
