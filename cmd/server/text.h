// Small text helpers of the server.
#pragma once

#include <string_view>

namespace vesk::server {

// Removes leading and trailing white space (ASCII and the Unicode White_Space characters).
std::string_view trimSpace(std::string_view s);

}  // namespace vesk::server
