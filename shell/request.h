// What a handler sees and writes: the request (its target taken apart), the answer, and the
// handler's own type.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.h"

namespace vesk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, case preserved
  std::string target;  // raw request target
  std::string path;    // decoded path
  std::string rawQuery;
  HeaderList headers;
  std::string body;
  // First header of that name (case-insensitive), or "".
  std::string_view header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Zero-copy body, used when non-empty and body is empty: bytes that outlive the answer (the
  // embedded files) or that bodyOwner keeps alive until they are written.
  std::string_view staticBody;
  std::shared_ptr<const void> bodyOwner;
  // Replaces every earlier header of that name.
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// A request target taken apart: the %-decoded path and the query as sent.
struct RequestTarget {
  std::string path;
  std::string rawQuery;
};
// Splits an origin-form target ("/a%20b?q") or an absolute one ("http://host/a?q", the host
// dropped); fails on a bad %-escape in the path.
Result<RequestTarget> splitTarget(std::string_view target);

}  // namespace vesk
