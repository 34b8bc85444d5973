#include "cmd/server/session_matcher.h"

namespace vesk::server {

namespace {

char foldedCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

SessionMatcher::SessionMatcher(std::string_view text) : border_(text.size(), 0) {
  needle_.reserve(text.size());
  for (char c : text) needle_.push_back(foldedCase(c));
  for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = static_cast<std::uint16_t>(k);
  }
}

bool SessionMatcher::holds(std::string_view haystack) const {
  const std::size_t m = needle_.size();
  if (m == 0) return true;
  if (haystack.size() < m) return false;
  std::size_t k = 0;
  for (char raw : haystack) {
    const char c = foldedCase(raw);
    while (k > 0 && c != needle_[k]) k = border_[k - 1];
    if (c == needle_[k] && ++k == m) return true;
  }
  return false;
}

}  // namespace vesk::server
