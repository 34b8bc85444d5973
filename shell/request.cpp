/*
 * Finds and replaces headers without regard to letter case, and takes request targets apart:
 * scheme and host go, the query is cut off as sent, the path alone is %-decoded.
 */
#include "shell/request.h"

#include <algorithm>

#include "shell/text.h"

namespace vesk {

// The view refers into this request's headers, so it must not be used once they change.
std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first, name)) return h.second;
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return equalsIgnoreCase(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first, name)) return h.second;
  return {};
}

Result<RequestTarget> splitTarget(std::string_view target) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  RequestTarget out;
  // Cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?c" gives "/a?b"
  // and "c".
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
  if (raw.find('%') == std::string_view::npos) {
    out.path = std::string(raw);
    return out;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.path.push_back(raw[i]);
      continue;
    }
    // Both digits must be there: in "/a%4" the sign is at 2, and 2 + 2 reaches the size 4.
    if (i + 2 >= raw.size()) return failure("bad escape in the request path");
    int hi = hexDigitValue(raw[i + 1]), lo = hexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return failure("bad escape in the request path");
    out.path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace vesk
