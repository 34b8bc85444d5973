// A small HTTP/1.1 client (http:// and https://) with one time-out for the whole exchange.
// Only the client's own sources see Beast (httpclient_exchange.h, the named steps of one call).
// https goes through the platform's leg (httpclient_https_${VESK_OS}.cpp): OpenSSL on Linux, the
// system's WinHTTP on Windows, so that servers are checked against the Windows certificate store.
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

// True where a login would travel in clear: plain http to a host that is not this machine
// (isLoopbackHost).
bool sendsLoginInClear(const ParsedURL& url);

// What an answer may bring, whichever way it travels: its body, and its headers together with
// the framing of a chunked body (chunk-size lines, trailers).
inline constexpr std::size_t kReplyBodyLimit = 1 << 20;
inline constexpr std::size_t kReplyFramingLimit = 16384;
inline constexpr const char* kClientUserAgent = kProductToken;

}  // namespace vesk
