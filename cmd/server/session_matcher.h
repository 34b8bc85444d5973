// The filter of a session page: true when the id or the name holds the text, ASCII letters
// compared without case. Linear in the record's length whatever the text (Knuth-Morris-Pratt).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

class SessionMatcher {
 public:
  explicit SessionMatcher(std::string_view text);
  bool operator()(std::string_view id, std::string_view name) const { return holds(id) || holds(name); }
  bool holds(std::string_view haystack) const;

 private:
  std::string needle_;                 // folded to lower case
  std::vector<std::uint16_t> border_;  // per prefix of needle_, its longest proper border
};

}  // namespace vesk::server
