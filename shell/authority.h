// The authority of an address ("user:password@host:port") taken apart, and whether a host is
// this machine's loopback. Each caller keeps its own rules for what it accepts; this unit only
// says where the parts are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Views into the authority that splitAuthority was given.
struct Authority {
  std::optional<std::string_view> userInfo;  // what precedes the last '@', when there is one
  std::string_view hostPort;                 // what follows it: the host and its port as written
  std::string_view host;                     // an IPv6 literal without its brackets
  // What follows the host: "" or ':' and the port; after a ']' it may be any other text.
  std::string_view afterHost;
  bool bracketed = false;  // the host was written in brackets
  bool unclosed = false;   // a '[' without its ']': host and afterHost are then empty

  // The port as written ("" for a bare ':'), or nothing when afterHost does not start with ':'.
  std::optional<std::string_view> port() const {
    if (afterHost.empty() || afterHost[0] != ':') return std::nullopt;
    return afterHost.substr(1);
  }
};

// Splits the user information off at the last '@', then the host from its port: a bracketed
// host ends at its ']', any other at its last ':'.
Authority splitAuthority(std::string_view authority);

// "localhost" (any case) or an address literal of the loopback network (127.0.0.0/8, ::1, and
// IPv4 loopback mapped into IPv6); `host` as Authority::host gives it, without brackets.
bool isLoopbackHost(const std::string& host);

}  // namespace vesk
