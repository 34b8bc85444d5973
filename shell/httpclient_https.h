// The ways a call travels, each behind one small interface: plain http over Beast on every
// platform (httpclient_exchange.h), https by the platform's leg (httpclient_https_${VESK_OS}.cpp):
// Beast with OpenSSL on Linux, the system's WinHTTP on Windows, so that servers are checked
// against the Windows certificate store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/httpclient.h"

namespace vesk::detail {

using Deadline = std::chrono::steady_clock::time_point;

// One scheme's way of sending, with what it keeps between calls. Thread-safe.
class Leg {
 public:
  virtual ~Leg() = default;
  // The answer, or the text of what went wrong (without the "<Method> \"<url>\": " prefix); `url`
  // is the parsed form of call.url.
  virtual Result<HttpReply> call(const HttpCall& call, const ParsedURL& url, Deadline deadline) = 0;
  // Closes what is kept; calls under way keep nothing when they end.
  virtual void forget() = 0;
  virtual std::uint64_t connectionsOpened() const = 0;
};

// What a leg does with a connection after its call.
enum class Keeping {
  kOneOff,  // "Connection: close", nothing kept
  kKeepAlive,
};

// What tells one kept connection's calls from another's: scheme, host, port and login.
std::string keepingKey(const HttpCall& call, const ParsedURL& url);

// `url.scheme` is "http" for this one; `keepIdleFor` bounds how long a connection waits unused.
std::unique_ptr<Leg> makePlainLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor);
// `url.scheme` is "https" for this one.
std::unique_ptr<Leg> makeHttpsLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor);

}  // namespace vesk::detail
