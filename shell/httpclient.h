// A small HTTP/1.1 client (http:// and https://) with one time-out for the whole exchange.
// Only httpclient.cpp sees Boost.Asio/Beast. On Windows, https goes through the system's WinHTTP
// (httpclient_winhttp.cpp), so that servers are checked against the Windows certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "shell/result.h"

namespace vesk {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;  // sent with Content-Type: application/json
  std::chrono::milliseconds timeout{4000};
  bool readBody = true;  // false: the body is not waited for once the status is known
  bool bodyOnlyOn2xx = false;  // true: a status outside 200..299 ends the call with its header
};

// An answer that arrived, whatever its status.
struct HttpReply {
  int status = 0;
  std::string body;
};

// The answer, or the text of what went wrong on the way ("<Method> \"<url>\": ...").
Result<HttpReply> httpCall(const HttpCall& call);

struct ParsedURL {
  std::string scheme, host, port, target;  // target: path plus query, "/" when empty
};
// Fails with a text naming the fault (for example an invalid port).
Result<ParsedURL> parseURL(const std::string& url);

// What an answer may bring, whichever way it travels: its body, and its headers together with
// the framing of a chunked body (chunk-size lines, trailers).
inline constexpr std::size_t kReplyBodyLimit = 1 << 20;
inline constexpr std::size_t kReplyFramingLimit = 16384;
#ifndef VESK_VERSION
#error "VESK_VERSION is given by the build (the CMake project version)"
#endif
inline constexpr const char* kClientUserAgent = "vesk-shell/" VESK_VERSION;

}  // namespace vesk
