// What a GET of the session list asks for: the whole list, or one page of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace vesk::server {

// A page: at most limit records whose id is greater than `after`, and with a q, only those whose
// id or name holds it (ASCII letters in either case).
inline constexpr std::size_t kDefaultPageSize = 200;
inline constexpr std::size_t kMaxPageSize = 1000;
inline constexpr std::size_t kMaxFilterBytes = 256;

struct SessionQuery {
  bool paged = false;  // false: none of limit, after and q was given, and the whole list is asked for
  std::size_t limit = kDefaultPageSize;
  std::string after;
  std::string q;
};

// Reads limit, after and q from a request's raw query: names and values percent-decoded ('+' a
// space, a '%' without two hex digits kept as it is), the first of a repeated name counting, other
// names ignored. Refuses a limit that is not a whole number from 1 to kMaxPageSize and a q longer
// than kMaxFilterBytes, with a text naming the parameter.
Result<SessionQuery> readSessionQuery(std::string_view rawQuery);

}  // namespace vesk::server
