// A small HTTP/1.1 client (http:// and https://) with one time-out for the whole exchange.
// Only the client's own sources see Beast (httpclient_exchange.h, the named steps of one call).
// https goes through the platform's leg (httpclient_https_${VESK_OS}.cpp): OpenSSL on Linux, the
// system's WinHTTP on Windows, so that servers are checked against the Windows certificate store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
// One connection for this call alone, closed with it ("Connection: close").
Result<HttpReply> httpCall(const HttpCall& call);

// Idle keep-alive connections are closed by the server after 60 s and by nginx after 75 s; one
// left unused for longer than this is dropped rather than risked.
inline constexpr std::chrono::milliseconds kKeepIdleFor{50000};

// A caller that talks to the same server again and again (a heartbeat every 5 s) and should not
// pay a TCP and TLS handshake each time. Safe to call from several threads at once.
class HttpAgent {
 public:
  explicit HttpAgent(std::chrono::milliseconds keepIdleFor = kKeepIdleFor);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // As httpCall (the same texts, one deadline over the whole exchange), but the connection stays
  // open for the next call to the same scheme, host, port and login, and a call reuses one that
  // is still open. A kept connection that turns out closed before any of the answer arrived is
  // replaced by a fresh one within the same deadline; a fresh one's failure is the call's.
  Result<HttpReply> call(const HttpCall& call);
  // Closes what is kept (after the machine woke from sleep, or when the server changes); calls
  // under way at that moment keep their connections to themselves and close them when done.
  void forget();
  // The connections this agent has opened so far.
  std::uint64_t connectionsOpened() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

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
