// A small HTTP/1.1 client (http:// and https://) with one time-out for the whole exchange.
// Only httpclient.cpp sees Boost.Asio/Beast. On Windows, https goes through the system's WinHTTP
// (httpclient_winhttp.cpp), so that servers are checked against the Windows certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "shell/credentials.h"
#include "shell/result.h"
#include "shell/version.h"

namespace vesk {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;  // sent with Content-Type: application/json
  std::chrono::milliseconds timeout{4000};
  bool readBody = true;  // false: the body is not waited for once the status is known
  bool bodyOnlyOn2xx = false;  // true: a status outside 200..299 ends the call with its header
  // Sent as "Authorization: Basic …" to the address of the call and nowhere else (no redirect is
  // followed). `url` then holds the shown form of the address (its password "***"), which every
  // error text repeats; any user information in `url` itself is never sent. A login over plain
  // http to a host that is not this machine is refused before anything is sent.
  std::optional<BasicLogin> login;
};

// An answer that arrived, whatever its status.
struct HttpReply {
  int status = 0;
  std::string reason;  // the status line's reason phrase, or the standard one when it sent none
  std::string body;
};

// The answer, or the text of what went wrong on the way ("<Method> \"<url>\": ...").
Result<HttpReply> httpCall(const HttpCall& call);

struct ParsedURL {
  std::string scheme, host, port, target;  // target: path plus query, "/" when empty
};
// Fails with a text naming the fault (for example an invalid port).
Result<ParsedURL> parseURL(const std::string& url);

// "localhost" (any case) or an address literal of the loopback network (127.0.0.0/8, ::1, and
// IPv4 loopback mapped into IPv6); `host` as parseURL gives it, without brackets.
bool isLoopbackHost(const std::string& host);

// What an answer may bring, whichever way it travels: its body, and its headers together with
// the framing of a chunked body (chunk-size lines, trailers).
inline constexpr std::size_t kReplyBodyLimit = 1 << 20;
inline constexpr std::size_t kReplyFramingLimit = 16384;
inline constexpr const char* kClientUserAgent = kProductToken;

}  // namespace vesk
