#include "cmd/server/session_query.h"

#include "shell/text.h"

namespace vesk::server {

namespace {

// One name or value of a query: '+' is a space, %XX its byte, any other '%' itself.
std::string queryDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigitValue(s[i + 1])) >= 0 && (lo = hexDigitValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// A whole number from 1 to kMaxPageSize, digits only.
bool readPageSize(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
    if (v > kMaxPageSize) return false;
  }
  if (v == 0) return false;
  out = v;
  return true;
}

}  // namespace

Result<SessionQuery> readSessionQuery(std::string_view rawQuery) {
  SessionQuery query;
  bool seenLimit = false, seenAfter = false, seenQ = false;
  std::string limitText;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string name = queryDecoded(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : queryDecoded(part.substr(eq + 1));
    if (name == "limit" && !seenLimit) {
      seenLimit = true;
      limitText = std::move(value);
    } else if (name == "after" && !seenAfter) {
      seenAfter = true;
      query.after = std::move(value);
    } else if (name == "q" && !seenQ) {
      seenQ = true;
      query.q = std::move(value);
    }
  }
  query.paged = seenLimit || seenAfter || seenQ;
  if (seenLimit && !readPageSize(limitText, query.limit))
    return failure("limit must be a whole number from 1 to " + std::to_string(kMaxPageSize));
  if (query.q.size() > kMaxFilterBytes)
    return failure("q is longer than " + std::to_string(kMaxFilterBytes) + " bytes");
  return query;
}

}  // namespace vesk::server
